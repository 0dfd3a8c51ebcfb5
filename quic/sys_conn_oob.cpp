/*
 * Reads datagrams in batches from a UDP socket and builds and parses the control messages that
 * travel with them. newConn sets the socket options and fixes the capabilities before the
 * connection exists. A read then drains the pending coalesced run first, next the rest of the
 * current batch through takePacket, and calls readBatch only when both are used up. A slot keeps
 * its two buffers until takePacket moves one out, and readBatch replaces just what was moved. The
 * run, the batch position and the slots are shared by ReadPacket and ReadPackets without a lock,
 * so one thread must do the reading.
 */
#include "quic/sys_conn_oob.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "internal/protocol/params.h"
#include "internal/utils/log.h"
#include "platform/base/text.h"
#include "platform/log/log.h"

namespace quic {
namespace {

using utils::DefaultLogger;

constexpr int solUDP = 17;             // SOL_UDP
constexpr int udpSegment = 103;        // UDP_SEGMENT
constexpr int udpGRO = 104;            // UDP_GRO
constexpr size_t ipv4PktInfoLen = 12;  // sizeof(in_pktinfo)
constexpr size_t ipv6PktInfoLen = 20;  // sizeof(in6_pktinfo)

// One flag per family, so that an invalid IPv4 message does not silence the first IPv6 report.
std::atomic<bool> invalidCmsgOnceV4{false};
std::atomic<bool> invalidCmsgOnceV6{false};

void reportInvalidPktInfo(std::atomic<bool>& once, const char* family,
                          std::span<const uint8_t> body) {
  // The exchange tests and sets in one step: of several reader threads arriving together, one
  // prints.
  if (once.exchange(true)) return;
  platform::log::Printf(
      "Received invalid {} packet info control message: {}. This should never occur, please open "
      "a new issue and include details about the architecture.",
      family, platform::base::Hex(body));
}

// cmsg_len covers the header and the body but not the padding behind them: a 12-byte body gives 16
// + 12 = 28. The header is built locally and copied, so at needs no alignment.
void putHeader(uint8_t* at, size_t bodyLen, int level, int type) {
  cmsghdr h{};
  h.cmsg_len = CMSG_LEN(bodyLen);
  h.cmsg_level = level;
  h.cmsg_type = type;
  std::memcpy(at, &h, sizeof(h));
}

uint32_t readU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool isUnspecified(const platform::net::Addr& a) {
  for (uint8_t b : a.IP()) {
    if (b != 0) return false;
  }
  return a.IsValid();
}

bool setIntOpt(int fd, int level, int opt) {
  int one = 1;
  return ::setsockopt(fd, level, opt, &one, sizeof(one)) == 0;
}

}  // namespace

oobBytes OOB(const packetInfo& info) {
  oobBytes o;
  if (!info.addr.IsValid()) return o;
  if (info.addr.Is4()) {
    in_pktinfo pi{};
    pi.ipi_ifindex = int(info.ifIndex);
    // On sending, the kernel takes the source address from ipi_spec_dst; ipi_addr stays zero.
    std::memcpy(&pi.ipi_spec_dst, info.addr.IP().data(), 4);
    putHeader(o.b.data(), sizeof(pi), IPPROTO_IP, IP_PKTINFO);
    std::memcpy(o.b.data() + CMSG_LEN(0), &pi, sizeof(pi));
    // Counts the padding too (28 becomes 32), so a message appended at n starts aligned.
    o.n = CMSG_SPACE(sizeof(pi));
  } else {
    in6_pktinfo pi{};
    std::memcpy(&pi.ipi6_addr, info.addr.IP().data(), 16);
    pi.ipi6_ifindex = info.ifIndex;
    putHeader(o.b.data(), sizeof(pi), IPPROTO_IPV6, IPV6_PKTINFO);
    std::memcpy(o.b.data() + CMSG_LEN(0), &pi, sizeof(pi));
    // 36 bytes pad to 40, which leaves exactly the 24 bytes a segment-size message needs in the
    // 64-byte array.
    o.n = CMSG_SPACE(sizeof(pi));
  }
  return o;
}

void appendUDPSegmentSizeMsg(oobBytes& o, uint16_t size) {
  static_assert(CMSG_SPACE(sizeof(uint16_t)) == 24);
  if (o.n + 24 > o.b.size()) fatal("no room for the segment-size control message");
  putHeader(o.b.data() + o.n, sizeof(uint16_t), solUDP, udpSegment);
  std::memcpy(o.b.data() + o.n + CMSG_LEN(0), &size, sizeof(size));
  std::memset(o.b.data() + o.n + CMSG_LEN(sizeof(uint16_t)), 0, 6);
  o.n += 24;
}

oobParse parseControlMessages(std::span<const uint8_t> control, protocol::ECN& ecn,
                              packetInfo& info, int* segmentSize) {
  oobParse result = oobParse::ok;
  size_t off = 0;
  // off stays below control.size() once it has moved, so the subtraction cannot wrap. A remainder
  // shorter than a header ends the parse without an error.
  while (control.size() - off >= CMSG_LEN(0)) {
    cmsghdr h;
    std::memcpy(&h, control.data() + off, sizeof(h));
    // A length below the header size would wrap the body length computed next; one beyond the
    // remainder would read past the buffer.
    if (h.cmsg_len < CMSG_LEN(0) || h.cmsg_len > control.size() - off) {
      // What earlier messages gave is discarded too. A segment size already stored is not, so
      // takePacket clears its own copy.
      ecn = protocol::ECNNon;
      info = packetInfo{};
      return oobParse::malformed;
    }
    std::span<const uint8_t> body = control.subspan(off + CMSG_LEN(0), h.cmsg_len - CMSG_LEN(0));
    if (h.cmsg_level == IPPROTO_IP && h.cmsg_type == IP_TOS) {
      // The low two bits of the TOS byte are the ECN field: 0xfe & 3 is 2, whatever the DSCP bits
      // above hold.
      if (!body.empty()) ecn = protocol::ECN(body[0] & ecnMask);
    } else if (h.cmsg_level == IPPROTO_IP && h.cmsg_type == IP_PKTINFO) {
      if (body.size() == ipv4PktInfoLen) {
        std::array<uint8_t, 4> ip;
        // Offset 8 is ipi_addr, the datagram's destination, behind the 4-byte interface index and
        // the 4-byte ipi_spec_dst.
        std::memcpy(ip.data(), body.data() + 8, 4);
        info =
            packetInfo{.addr = platform::net::Addr::IPv4(ip, 0), .ifIndex = readU32(body.data())};
      } else {
        info = packetInfo{};
        // Parsing goes on, so ECN bits from other messages survive; the result stays badPktInfo
        // even if later messages are good.
        result = oobParse::badPktInfo;
        reportInvalidPktInfo(invalidCmsgOnceV4, "IPv4", body);
      }
    } else if (h.cmsg_level == IPPROTO_IPV6 && h.cmsg_type == IPV6_PKTINFO) {
      if (body.size() == ipv6PktInfoLen) {
        std::array<uint8_t, 16> ip;
        std::memcpy(ip.data(), body.data(), 16);
        sockaddr_storage ss{};
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        std::memcpy(sa->sin6_addr.s6_addr, ip.data(), 16);
        // Plain IPv4 for IPv4 traffic on a dual-stack socket, as for the sender's address.
        info = packetInfo{.addr = addrFromSockaddr(ss, sizeof(sockaddr_in6)),
                          .ifIndex = readU32(body.data() + 16)};
      } else {
        info = packetInfo{};
        result = oobParse::badPktInfo;
        reportInvalidPktInfo(invalidCmsgOnceV6, "IPv6", body);
      }
    } else if (h.cmsg_level == IPPROTO_IPV6 && h.cmsg_type == IPV6_TCLASS) {
      // A 32-bit integer in host order: on little-endian hosts the class is the first byte.
      if (!body.empty()) ecn = protocol::ECN(body[0] & ecnMask);
    } else if (h.cmsg_level == solUDP && h.cmsg_type == udpGRO) {
      // An int in host order.
      if (segmentSize != nullptr && body.size() >= sizeof(int)) {
        // The value is passed on unchecked; takePacket takes zero, a negative value or one not
        // below the read's length as a single datagram.
        int v;
        std::memcpy(&v, body.data(), sizeof(v));
        *segmentSize = v;
      }
    }
    // The last message may lack its padding: with 20 bytes left and a cmsg_len of 20, next is 24.
    // Adding that to off would move it past the end and wrap the loop condition.
    size_t next = CMSG_ALIGN(size_t(h.cmsg_len));
    if (next >= control.size() - off) break;
    off += next;
  }
  return result;
}

void resetInvalidPktInfoReportsForTest() {
  invalidCmsgOnceV4 = false;
  invalidCmsgOnceV6 = false;
}

// Only reads the option, so probing leaves the socket unchanged; success of the call is the answer
// and the value is ignored.
bool isGSOSupported(int fd) {
  if (envFlag("CORVANE_DISABLE_GSO")) return false;
  int v = 0;
  socklen_t len = sizeof(v);
  return ::getsockopt(fd, solUDP, udpSegment, &v, &len) == 0;
}

Result<std::shared_ptr<oobConn>> newConn(std::shared_ptr<OOBCapablePacketConn> c, bool supportsDF) {
  int fd = c->Fd();
  if (fd < 0) return NewError("the socket has no descriptor");
  // Bound to a wildcard address, the socket may receive on several local addresses: replies
  // must leave from the one each datagram arrived on.
  bool needsPacketInfo = isUnspecified(c->LocalAddr());

  bool ecn4 = setIntOpt(fd, IPPROTO_IP, IP_RECVTOS);
  bool ecn6 = setIntOpt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS);
  // One family refusing is normal, since an IPv4 socket does not take the IPv6 option.
  if (!ecn4 && !ecn6) return NewError("activating ECN failed for both IPv4 and IPv6");
  if (ecn4 && ecn6) {
    DefaultLogger.Debugf("Activating reading of ECN bits for IPv4 and IPv6.");
  } else if (ecn4) {
    DefaultLogger.Debugf("Activating reading of ECN bits for IPv4.");
  } else {
    DefaultLogger.Debugf("Activating reading of ECN bits for IPv6.");
  }
  if (needsPacketInfo) {
    bool info4 = setIntOpt(fd, IPPROTO_IP, IP_PKTINFO);
    bool info6 = setIntOpt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO);
    if (!info4 && !info6) return NewError("activating packet info failed for both IPv4 and IPv6");
    if (info4 && info6) {
      DefaultLogger.Debugf("Activating reading of packet info for IPv4 and IPv6.");
    } else if (info4) {
      DefaultLogger.Debugf("Activating reading of packet info bits for IPv4.");
    } else {
      DefaultLogger.Debugf("Activating reading of packet info bits for IPv6.");
    }
  }
  connCapabilities cap{.DF = supportsDF, .GSO = isGSOSupported(fd)};
  // Receive offload goes with segmentation offload (and CORVANE_DISABLE_GSO turns off both):
  // it makes the kernel hand over a sender's segments as sent, instead of splitting them.
  cap.GRO = cap.GSO && setIntOpt(fd, solUDP, udpGRO);
  if (cap.GRO) DefaultLogger.Debugf("Activating receive offload (UDP_GRO).");
  return std::shared_ptr<oobConn>(new oobConn(std::move(c), cap));
}

oobConn::oobConn(std::shared_ptr<OOBCapablePacketConn> c, connCapabilities cap)
    : conn_(std::move(c)), cap_(cap) {
  for (int i = 0; i < batchSize; i++) {
    // These pointers lead into the object's own arrays and are set once, so the object must stay
    // at one address.
    msghdr& h = messages_[i].msg_hdr;
    h.msg_name = &names_[i];
    h.msg_iov = iovs_[i].data();
    h.msg_iovlen = 2;
    h.msg_control = control_[i].b;
  }
}

Error oobConn::readBatch() {
  for (int i = 0; i < batchSize; i++) {
    // Slots handed out are refilled; a slot whose read was dropped or copied keeps its
    // buffers.
    if (!buffers_[i]) {
      buffers_[i] = getPacketBuffer();
      auto space = buffers_[i]->Space();
      iovs_[i][0] = iovec{space.data(), space.size()};
    }
    if (!batches_[i]) {
      batches_[i] = getBatchPacketBuffer();
      // The tail starts at the offset its bytes have in the datagram. Of 2000 bytes, 1452 land in
      // the small buffer and 548 at offset 1452 here, so takePacket has only the head to copy.
      auto tail = batches_[i]->Space().subspan(headSize);
      iovs_[i][1] = iovec{tail.data(), tail.size()};
    }
    msghdr& h = messages_[i].msg_hdr;
    // The kernel overwrites these fields with what it delivered. Left as they were, a short
    // address or control length would limit the next read.
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_controllen = oobBufferSize;
    h.msg_flags = 0;
    messages_[i].msg_len = 0;
  }
  // Until a batch arrives nothing may be handed out: the next call reads again into the same
  // buffers.
  readPos_ = 0;
  batchLen_ = 0;
  auto n = conn_->ReadBatch(messages_);
  if (!n) return n.error();
  batchLen_ = std::min(*n, batchSize);
  // One time serves the whole batch: a datagram handed out later still carries the moment of the
  // read.
  batchTime_ = platform::base::Now();
  return nullptr;
}

bool oobConn::takePacket(int i, receivedPacket& p) {
  const mmsghdr& m = messages_[i];
  const msghdr& h = m.msg_hdr;
  platform::net::Addr from = addrFromSockaddr(names_[i], h.msg_namelen);
  const size_t n = m.msg_len;
  // The datagram was longer than both buffers together. Neither has been moved out, so the slot
  // reuses them.
  if (h.msg_flags & MSG_TRUNC) {
    DefaultLogger.Debugf("Dropping a datagram from {} larger than {} bytes", from,
                         protocol::MaxLargePacketBufferSize);
    return false;
  }
  protocol::ECN ecn = protocol::ECNNon;
  packetInfo info;
  int segment = 0;
  if (h.msg_flags & MSG_CTRUNC) {
    // The ECN bits, the packet information and the segment size may be among what was cut:
    // use none of them.
    DefaultLogger.Debugf("Ignoring truncated control data of a datagram from {}", from);
  } else {
    std::span<const uint8_t> control(control_[i].b, std::min(h.msg_controllen, oobBufferSize));
    if (parseControlMessages(control, ecn, info, &segment) == oobParse::malformed) {
      DefaultLogger.Debugf("Ignoring malformed control data of a datagram from {}", from);
      segment = 0;
    }
  }
  // One datagram, or a run of them of `size` bytes each.
  const bool run = segment > 0 && size_t(segment) < n;
  const size_t size = run ? size_t(segment) : n;
  // The limit holds for one datagram, not for the run: 50 segments of 1200 bytes pass, two of
  // 30000 are dropped.
  if (size > size_t(protocol::MaxLargePacketBufferSize)) {
    DefaultLogger.Debugf("Dropping a datagram from {} larger than {} bytes", from,
                         protocol::MaxLargePacketBufferSize);
    return false;
  }
  packetBufferRef buf;
  if (n <= headSize) {
    buf = std::move(buffers_[i]);
  } else {
    // The head goes in front of the tail: the read is then whole in the batch buffer.
    std::memcpy(batches_[i]->Space().data(), buffers_[i]->Space().data(), headSize);
    // The small buffer stays in its slot; the next readBatch replaces only the batch buffer.
    buf = std::move(batches_[i]);
  }
  buf->SetLen(n);
  // A single datagram is stored as a run of one, so nextSegment is the one way out. This
  // overwrites pending_, so callers must have drained it first.
  pending_ = coalescedRun{.buf = std::move(buf),
                          .off = 0,
                          .end = n,
                          .size = size,
                          .from = from,
                          .ecn = ecn,
                          .info = info};
  return nextSegment(p);
}

bool oobConn::nextSegment(receivedPacket& p) {
  if (!pending_.buf) return false;
  // A run of 2905 bytes with size 1452 gives 1452, 1452 and 1. An empty datagram gives one packet
  // of length 0, because its buffer is set.
  const size_t len = std::min(pending_.size, pending_.end - pending_.off);
  p.data = pending_.buf->Data().subspan(pending_.off, len);
  pending_.off += len;
  // The last datagram of the run takes the run's own reference.
  p.buffer = pending_.off < pending_.end ? pending_.buf.Split() : std::move(pending_.buf);
  p.remoteAddr = pending_.from;
  p.rcvTime = batchTime_;
  p.ecn = pending_.ecn;
  p.info = pending_.info;
  return true;
}

Result<receivedPacket> oobConn::ReadPacket() {
  for (;;) {
    receivedPacket p;
    if (nextSegment(p)) return p;
    while (readPos_ < batchLen_) {
      if (takePacket(readPos_++, p)) return p;
    }
    if (Error err = readBatch()) return err;
  }
}

Result<size_t> oobConn::ReadPackets(std::span<receivedPacket> out) {
  // With no room the inner loop would never take anything, and batch after batch would be read and
  // lost.
  if (out.empty()) return size_t(0);
  size_t n = 0;
  for (;;) {
    while (n < out.size()) {
      if (nextSegment(out[n])) {
        n++;
      } else if (readPos_ < batchLen_) {
        // A dropped read leaves n alone, so the next datagram goes into the same element.
        if (takePacket(readPos_++, out[n])) n++;
      } else {
        break;
      }
    }
    // Returns what it has instead of reading again, so the call does not block while holding
    // datagrams. A run that did not fit stays in pending_ for the next call.
    if (n > 0) return n;
    if (Error err = readBatch()) return err;
  }
}

}  // namespace quic
