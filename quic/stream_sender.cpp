#include "quic/stream_sender.h"

namespace quic {

streamSenderLink::use streamSenderLink::enter() {
  // Acquire: the connection's state as of its last release (a use that ended, or its set-up
  // before the link was handed out) is visible to this use.
  const uint64_t s = state.fetch_add(1, std::memory_order_acquire);
  if (s & kDisconnected) {
    leave();
    return use();
  }
  return use(this);
}

void streamSenderLink::leave() {
  // Release: everything this use did happens before disconnect returns.
  const uint64_t s = state.fetch_sub(1, std::memory_order_release) - 1;
  if (s == kDisconnected) state.notify_all();
}

void streamSenderLink::disconnect() {
  state.fetch_or(kDisconnected, std::memory_order_acq_rel);
  for (;;) {
    const uint64_t s = state.load(std::memory_order_acquire);
    if (s == kDisconnected) return;
    state.wait(s, std::memory_order_acquire);
  }
}

bool streamSenderLink::connected() const {
  return (state.load(std::memory_order_acquire) & kDisconnected) == 0;
}

std::shared_ptr<streamSenderLink> newStreamSenderLink(streamSender& connection) {
  return std::make_shared<streamSenderLink>(connection);
}

}  // namespace quic
