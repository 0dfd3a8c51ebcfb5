#include "quic/closed_conn.h"

#include <utility>

namespace quic {

closedLocalConn::closedLocalConn(sendPacketFunc sendPacket, protocol::Perspective pers,
                                 utils::Logger logger)
    : perspective(pers), logger(std::move(logger)), sendPacket(std::move(sendPacket)) {}

void closedLocalConn::handlePacket(receivedPacket p) {
  // The buffer goes back at once on every path; only the addresses are needed.
  p.buffer.reset();
  const uint32_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // 0 after a wrap of the count is not a power of two.
  if (n == 0 || (n & (n - 1)) != 0) return;
  logger.Debugf("Received {} packets after sending CONNECTION_CLOSE. Retransmitting.", n);
  sendPacket(p.remoteAddr, p.info);
}

}  // namespace quic
