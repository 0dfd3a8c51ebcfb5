#include "quic/multiplexer.h"

namespace quic {

connMultiplexer::connMultiplexer() : logger(utils::DefaultLogger.WithPrefix("muxer")) {}

std::string connMultiplexer::index(const platform::net::Addr& addr) {
  return "udp " + addr.String();
}

Error connMultiplexer::AddConn(const platform::net::Addr& local) {
  std::string key = index(local);
  std::lock_guard lock(mutex);
  // Two Transports on one address are the application's mistake, not the peer's: reported to
  // the caller, which then starts nothing.
  if (!conns.insert(key).second) return NewError("connection already exists");
  logger.Debugf("Adding connection: {}", key);
  return nullptr;
}

Error connMultiplexer::RemoveConn(const platform::net::Addr& local) {
  std::string key = index(local);
  std::lock_guard lock(mutex);
  if (conns.erase(key) == 0) {
    return NewError("cannote remove connection, connection is unknown");
  }
  logger.Debugf("Removing connection: {}", key);
  return nullptr;
}

connMultiplexer& getMultiplexer() {
  // Never destroyed: Transports may end during static destruction.
  static connMultiplexer* const m = new connMultiplexer();
  return *m;
}

}  // namespace quic
