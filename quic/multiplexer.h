#pragma once
// connMultiplexer: the process-wide record of which local socket addresses have a Transport,
// so that no address is served by two Transports (they would steal each other's datagrams).
//
// Threads: every operation from any thread; one mutex, a leaf lock. A Transport adds its
// socket when it starts (init) and removes it when its reader has ended.

#include <mutex>
#include <string>
#include <unordered_set>

#include "internal/utils/log.h"
#include "platform/base/error.h"
#include "platform/net/addr.h"

namespace quic {

class connMultiplexer {
 public:
  connMultiplexer();

  // Registers the socket's local address. Error "connection already exists" when a Transport
  // serves that address already: the caller must not start a second one over it.
  [[nodiscard]] Error AddConn(const platform::net::Addr& local);
  // Forgets the address. Error "cannote remove connection, connection is unknown" when it was
  // not registered.
  [[nodiscard]] Error RemoveConn(const platform::net::Addr& local);

  // "udp <address>": the key of a UDP socket's local address.
  static std::string index(const platform::net::Addr& addr);

 private:
  std::mutex mutex;
  std::unordered_set<std::string> conns;
  const utils::Logger logger;
};

// The process-wide multiplexer, made on first use and never destroyed.
connMultiplexer& getMultiplexer();

}  // namespace quic
