#pragma once
// The client's cache of resumable sessions.
//
// After a handshake, a server may send session tickets; the client engine turns each into a
// `ClientSessionState` and puts it into the configuration's `ClientSessionCache` under the
// configuration's server name. A later connection to the same server name takes the state from
// the cache and offers it for resumption, with 0-RTT when the ticket allowed early data.
//
// Thread safety: a cache is shared by every connection made from its configuration, which may
// run on different threads at once; implementations must be safe for concurrent calls. States
// are immutable and may be shared freely.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tls {

// One resumable session: the engine's own session blob (GnuTLS's session data), the
// application's bytes stored with it (`QUICConfig::getSessionStateData`), and whether the
// server's ticket allowed early data.
class ClientSessionState {
 public:
  ClientSessionState(std::vector<uint8_t> engineSession, std::vector<uint8_t> appData,
                     bool earlyDataAllowed)
      : engineSession_(std::move(engineSession)),
        appData_(std::move(appData)),
        earlyData_(earlyDataAllowed) {}

  std::span<const uint8_t> EngineSession() const { return engineSession_; }
  std::span<const uint8_t> AppData() const { return appData_; }
  bool EarlyDataAllowed() const { return earlyData_; }

 private:
  std::vector<uint8_t> engineSession_;
  std::vector<uint8_t> appData_;
  bool earlyData_;
};

class ClientSessionCache {
 public:
  virtual ~ClientSessionCache() = default;
  // The state stored under key, or nullptr.
  virtual std::shared_ptr<const ClientSessionState> Get(std::string_view key) = 0;
  // Stores state under key, replacing what was there; a null state removes the key.
  virtual void Put(std::string_view key, std::shared_ptr<const ClientSessionState> state) = 0;
};

// A thread-safe cache of at most capacity entries (64 when capacity is 0) that evicts the
// least recently used entry when full. `Get` and `Put` both count as use.
std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity);

}  // namespace platform::tls
