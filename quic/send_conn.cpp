/*
 * Sends packets to one fixed remote address, either as a batch for the kernel to segment (GSO) or
 * as one datagram per segment. The first GSO error sets a flag that nothing here clears, so later
 * writes and capabilities() both stop using GSO.
 */
#include "quic/send_conn.h"

namespace quic {
namespace {

// Falls back to the socket's own address when either address is invalid. A socket bound to the
// wildcard address on port 4433 otherwise yields the packet information's address with port 4433.
platform::net::Addr sourceAddr(const rawConn& c, const packetInfo& info) {
  platform::net::Addr local = c.LocalAddr();
  if (!info.addr.IsValid() || !local.IsValid()) return local;
  // The packet information's address with the socket's port.
  auto ip = info.addr.IP();
  if (info.addr.Is4()) {
    std::array<uint8_t, 4> b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return platform::net::Addr::IPv4(b, local.Port());
  }
  std::array<uint8_t, 16> b;
  std::copy(ip.begin(), ip.end(), b.begin());
  return platform::net::Addr::IPv6(b, local.Port());
}

}  // namespace

std::shared_ptr<sendConn> newSendConn(std::shared_ptr<rawConn> c, platform::net::Addr remote,
                                      packetInfo info, utils::Logger logger) {
  return std::make_shared<sconn>(std::move(c), remote, info, std::move(logger));
}

// Later members read conn_, so the class must declare it before them: initialisation follows
// declaration order.
sconn::sconn(std::shared_ptr<rawConn> c, platform::net::Addr remote, packetInfo info,
             utils::Logger logger)
    : conn_(std::move(c)),
      rawCap_(conn_->capabilities()),
      localAddr_(sourceAddr(*conn_, info)),
      remoteAddr_(remote),
      logger_(std::move(logger)),
      info_(info),
      oob_(OOB(info)) {}

connCapabilities sconn::capabilities() const {
  return {.DF = rawCap_.DF, .GSO = rawCap_.GSO && !gotGSOError_.load(std::memory_order_relaxed)};
}

Error sconn::Write(std::span<const uint8_t> b, protocol::ByteCount size) {
  // size is the length of one segment, not of b. Zero would make writeSegments loop forever.
  if (size <= 0) fatal("sendConn.Write with packet size {}", size);
  if (!rawCap_.GSO || gotGSOError_.load(std::memory_order_relaxed)) {
    return writeSegments(b, size_t(size));
  }
  // The segment size travels as 16 bits; 65536 would be truncated to 0.
  if (size > 65535) fatal("size overflow");
  // A copy, so that oob_ stays free of the segment size message for plain writes.
  oobBytes control = oob_;
  appendUDPSegmentSizeMsg(control, uint16_t(size));
  auto r = conn_->WritePacket(b, remoteAddr_, control.bytes());
  if (r || !isGSOError(r.error())) return r.error();
  gotGSOError_.store(true, std::memory_order_relaxed);
  logger_.Debugf("GSO failed when sending to {}", remoteAddr_);
  return writeSegments(b, size_t(size));
}

Error sconn::writeSegments(std::span<const uint8_t> b, size_t size) {
  // Also a batch packed for GSO before GSO was found broken: never one oversized datagram.
  while (!b.empty()) {
    // The last segment may be shorter: 3000 bytes with size 1200 go out as 1200, 1200 and 600.
    size_t n = std::min(size, b.size());
    auto r = conn_->WritePacket(b.first(n), remoteAddr_, oob_.bytes());
    if (!r) return r.error();
    b = b.subspan(n);
  }
  return nullptr;
}

}  // namespace quic
