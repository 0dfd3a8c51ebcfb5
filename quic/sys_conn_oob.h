#pragma once
// The optimised raw connection over a UDP socket, and the control messages it reads and
// writes.
//
// Reads: 8 reads per recvmmsg (batchSize), each with 128 bytes of control data
// (oobBufferSize) from which the ECN bits (IP_TOS / IPV6_TCLASS), the segment size of a
// coalesced read (UDP_GRO) and, on a socket bound to 0.0.0.0 or ::, the packet information
// (IP_PKTINFO / IPV6_PKTINFO: the local address and interface the datagram arrived on) are
// taken. Each read slot is a pooled 1452-byte buffer followed by the tail of a pooled
// 65536-byte receive-batch buffer:
//   - a datagram that fits 1452 bytes is handed on in the small buffer, without a copy;
//   - a longer datagram (up to MaxLargePacketBufferSize: a client's first Initial may legally
//     be larger than what we send) is made whole in the batch buffer by copying the 1452-byte
//     head in front of its tail, and handed on there. Anything longer is dropped, never handed
//     on cut short;
//   - with receive offload (UDP_GRO, on whenever segmentation offload is: the kernel then
//     hands over a run of equal-sized datagrams of one sender in one read, the last one
//     possibly shorter) the run is made contiguous the same way and every datagram of it is
//     handed on as a view of the one buffer, each with a reference of its own (no copy of
//     the datagrams). A run whose segments are longer than MaxLargePacketBufferSize is
//     dropped.
// Control data the kernel cut short (MSG_CTRUNC) or that does not parse is dropped for that
// read alone (no ECN, no packet information, no segment size: the read is one datagram): it
// never fails the read.
//
// Threads: as rawConn (quic/sys_conn.h): the read state here belongs to the one reader.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/protocol/protocol.h"
#include "quic/packet_buffer.h"
#include "quic/sys_conn.h"
#include "quic/udp_conn.h"

namespace quic {

inline constexpr int batchSize = 8;
inline constexpr size_t oobBufferSize = 128;
inline constexpr uint8_t ecnMask = 3;

// Control data of at most one packet-information message (IPv6: 40 bytes) and one segment
// size (24 bytes), built without allocating.
struct oobBytes {
  alignas(cmsghdr) std::array<uint8_t, 64> b{};
  size_t n = 0;
  std::span<const uint8_t> bytes() const { return {b.data(), n}; }
};

// The control data that sends a datagram from info's address and interface: one IP_PKTINFO
// (32 bytes) for an IPv4 address, one IPV6_PKTINFO (40 bytes) for an IPv6 address, nothing
// without an address. Used by every reply sent outside a connection (Retry, refusals, Version
// Negotiation, stateless resets, stored CONNECTION_CLOSE packets).
oobBytes OOB(const packetInfo& info);

// Appends a UDP_SEGMENT message for size (exactly 24 bytes: cmsg_len 18, level 17, type
// 103, the 16-bit size, 6 zero bytes) to o. o must have room (fatal otherwise).
void appendUDPSegmentSizeMsg(oobBytes& o, uint16_t size);

// How parsing a datagram's control data went.
enum class oobParse : uint8_t {
  ok,
  malformed,   // a message header's length is outside the buffer: ecn and info are reset
  badPktInfo,  // a packet-information body of the wrong length: info is left empty
};

// Reads the ECN bits, the packet information and (when segmentSize is given) the segment size
// of a coalesced read (UDP_GRO; left alone when absent) out of one read's control data (the
// Linux cmsg layout); other messages are skipped. Packet-information bodies of the wrong length
// are reported once per process and family on the process log.
oobParse parseControlMessages(std::span<const uint8_t> control, protocol::ECN& ecn,
                              packetInfo& info, int* segmentSize = nullptr);
// Tests only: forgets that invalid packet information was reported.
void resetInvalidPktInfoReportsForTest();

// Threads as rawConn: the batch state (readPos_ and the slots) belongs to the reader thread.
class oobConn final : public rawConn {
 public:
  Error Close() override { return conn_->Close(); }
  platform::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<receivedPacket> ReadPacket() override;
  Result<size_t> ReadPackets(std::span<receivedPacket> out) override;
  Error SetReadDeadline(monotime t) override { return conn_->SetReadDeadline(t); }
  Result<size_t> WritePacket(std::span<const uint8_t> b, const platform::net::Addr& addr,
                             std::span<const uint8_t> oob) override {
    return conn_->WriteMsgUDP(b, oob, addr);
  }
  connCapabilities capabilities() const override { return cap_; }

 private:
  friend Result<std::shared_ptr<oobConn>> newConn(std::shared_ptr<OOBCapablePacketConn> c,
                                                  bool supportsDF);
  oobConn(std::shared_ptr<OOBCapablePacketConn> c, connCapabilities cap);
  // Refills the slots handed out and reads a new batch.
  Error readBatch();
  // Turns message i of the batch into a packet (the first of a coalesced run, whose others
  // become pending_); false when the read is dropped.
  bool takePacket(int i, receivedPacket& p);
  // The next datagram of the pending coalesced run; false when none is left.
  bool nextSegment(receivedPacket& p);

  // Where a slot's batch buffer takes over from its small buffer.
  static constexpr size_t headSize = size_t(protocol::MaxPacketBufferSize);

  const std::shared_ptr<OOBCapablePacketConn> conn_;
  const connCapabilities cap_;
  int readPos_ = batchSize;   // next message to hand out
  int batchLen_ = batchSize;  // messages in the current batch
  monotime batchTime_;        // when the current batch was read
  std::array<mmsghdr, batchSize> messages_{};
  std::array<std::array<iovec, 2>, batchSize> iovs_{};
  std::array<sockaddr_storage, batchSize> names_{};
  struct alignas(cmsghdr) controlBuffer {
    uint8_t b[oobBufferSize];
  };
  std::array<controlBuffer, batchSize> control_{};
  std::array<packetBufferRef, batchSize> buffers_;  // the slots' 1452-byte buffers
  std::array<packetBufferRef, batchSize> batches_;  // the slots' receive-batch buffers
  // What is left to hand out of a coalesced read: the datagrams of `size` bytes in
  // buf[off, end) (the last one possibly shorter), with the read's sender and extras.
  struct coalescedRun {
    packetBufferRef buf;
    size_t off = 0;
    size_t end = 0;
    size_t size = 0;
    platform::net::Addr from;
    protocol::ECN ecn = protocol::ECNNon;
    packetInfo info;
  };
  coalescedRun pending_;
};

// The optimised raw connection over c: turns on ECN reading (and packet information when c is
// bound to a wildcard address) for IPv4 and IPv6, failing when both families refuse, probes
// segmentation offload and, where it is on, turns on receive offload.
[[nodiscard]] Result<std::shared_ptr<oobConn>> newConn(std::shared_ptr<OOBCapablePacketConn> c,
                                                       bool supportsDF);

// Whether the socket takes UDP_SEGMENT: false when CORVANE_DISABLE_GSO is true, otherwise
// whether the kernel knows the option on fd.
bool isGSOSupported(int fd);

}  // namespace quic
