#pragma once
// ConnectionIDGenerator: how an endpoint chooses its own connection IDs. A Transport takes
// one from the application or makes a defaultConnectionIDGenerator of its configured length;
// its server and every connection on it draw new IDs from it.
//
// Thread safety: implementations are called from every connection's event loop and the
// server's packet thread at once, and must allow that.

#include <memory>

#include "internal/protocol/connection_id.h"
#include "platform/base/result.h"

namespace quic {

class ConnectionIDGenerator {
 public:
  virtual ~ConnectionIDGenerator() = default;
  // The length of every ID GenerateConnectionID returns (0 to 20).
  virtual int ConnectionIDLen() const = 0;
  // A new ID; the error is the generator's (for the default one, the random source's).
  [[nodiscard]] virtual Result<protocol::ConnectionID> GenerateConnectionID() = 0;
};

// protocol::DefaultConnectionIDGenerator (random IDs of a fixed length) as a
// ConnectionIDGenerator.
class defaultConnectionIDGenerator final : public ConnectionIDGenerator {
 public:
  explicit defaultConnectionIDGenerator(int connLen) : gen{.ConnLen = connLen} {}
  int ConnectionIDLen() const override { return gen.ConnectionIDLen(); }
  Result<protocol::ConnectionID> GenerateConnectionID() override {
    return gen.GenerateConnectionID();
  }

 private:
  const protocol::DefaultConnectionIDGenerator gen;
};

}  // namespace quic
