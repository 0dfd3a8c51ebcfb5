/*
 * Prepares a packet connection for QUIC and wraps it in the raw connection that the rest of the
 * code reads and writes. wrapConn is the way in: it enlarges the kernel buffers, forbids
 * fragmentation where there is a descriptor, and then chooses the wrapper. Buffers that stay too
 * small only cause a warning, printed at most once per process, while a failure to set DF ends the
 * wrapping. The basic wrapper handles one datagram per call, and two predicates sort failed sends
 * by errno.
 */
#include "quic/sys_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/protocol/params.h"
#include "internal/utils/log.h"
#include "platform/log/log.h"
#include "quic/sys_conn_oob.h"

namespace quic {
namespace {

using utils::DefaultLogger;

// Used for messages only. The division rounds down, while the comparisons work on bytes.
constexpr int kiB = 1024;

// A failure that keeps its cause reachable for Is and As: "<text>: <cause>".
Error wrapf(Error cause, std::string text) { return Wrap(std::move(cause), std::move(text)); }

Result<int> getBufferSize(int fd, int opt) {
  int v = 0;
  socklen_t len = sizeof(v);
  if (::getsockopt(fd, SOL_SOCKET, opt, &v, &len) < 0)
    return Error(SyscallError{"getsockopt", errno});
  return v;
}

// The receive and send twins differ only in their words and options.
struct bufferKind {
  // Goes into the messages, so one function serves both directions.
  const char* word;  // "receive" or "send"
  int opt;           // SO_RCVBUF / SO_SNDBUF
  int forceOpt;      // SO_RCVBUFFORCE / SO_SNDBUFFORCE
  int desired;
  Error (OOBCapablePacketConn::*set)(int);
};

// Returns a null error only if the buffer has the desired size or, without a descriptor, if the
// setter reports none. A partial increase is an error too.
Error setBuffer(PacketConn& pc, const bufferKind& k) {
  auto* c = dynamic_cast<OOBCapablePacketConn*>(&pc);
  if (c == nullptr) {
    return Errorf("connection doesn't allow setting of {} buffer size. Not a UDP socket?", k.word);
  }
  int fd = c->Fd();
  // Without a descriptor the size cannot be read back, so the setter's own result has to do.
  if (fd < 0) return (c->*k.set)(k.desired);
  auto size = getBufferSize(fd, k.opt);
  if (!size) return wrapf(size.error(), fmt::format("failed to determine {} buffer size", k.word));
  // A buffer that is already large enough is left alone, since setting it could shrink it.
  if (*size >= k.desired) {
    DefaultLogger.Debugf("Conn has {} buffer of {} kiB (wanted: at least {} kiB)", k.word,
                         *size / kiB, k.desired / kiB);
    return nullptr;
  }
  (void)(c->*k.set)(k.desired);
  // The setter's result is ignored because the kernel can cap the request without an error. Only
  // the size read back shows what was granted.
  auto newSize = getBufferSize(fd, k.opt);
  if (newSize && *newSize < k.desired) {
    // Succeeds only with CAP_NET_ADMIN; the size read back tells.
    int v = k.desired;
    (void)::setsockopt(fd, SOL_SOCKET, k.forceOpt, &v, sizeof(v));
    newSize = getBufferSize(fd, k.opt);
  }
  // Catches a failure of either read: if the first one fails, the forced attempt is skipped and
  // control arrives here.
  if (!newSize) {
    return wrapf(newSize.error(), fmt::format("failed to determine {} buffer size", k.word));
  }
  // Tells no growth from too little. If 2048 kiB were wanted, going from 208 to 208 ends here, 208
  // to 416 in the next branch, and 208 to 2048 counts as success.
  if (*newSize == *size) {
    return Errorf("failed to increase {} buffer size (wanted: {} kiB, got {} kiB)", k.word,
                  k.desired / kiB, *newSize / kiB);
  }
  if (*newSize < k.desired) {
    return Errorf(
        "failed to sufficiently increase {} buffer size (was: {} kiB, wanted: {} kiB, "
        "got: {} kiB)",
        k.word, *size / kiB, k.desired / kiB, *newSize / kiB);
  }
  DefaultLogger.Debugf("Increased {} buffer size to {} kiB", k.word, *newSize / kiB);
  return nullptr;
}

// Shared by the receive and send warnings, so whichever comes first uses up the single message.
std::atomic<bool> bufferWarningDone{false};

}  // namespace

// True only for the listed spellings. An unset or empty variable, "0" and "yes" all count as
// false.
bool envFlag(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

Error setReceiveBuffer(PacketConn& c) {
  return setBuffer(c, {"receive", SO_RCVBUF, SO_RCVBUFFORCE, protocol::DesiredReceiveBufferSize,
                       &OOBCapablePacketConn::SetReadBuffer});
}

Error setSendBuffer(PacketConn& c) {
  return setBuffer(c, {"send", SO_SNDBUF, SO_SNDBUFFORCE, protocol::DesiredSendBufferSize,
                       &OOBCapablePacketConn::SetWriteBuffer});
}

// A closed connection is sorted out first so that it does not use up the one warning. The atomic
// exchange lets just one of several concurrent callers go on. The environment variable silences
// the send buffer's warning as well.
void warnBufferSize(const Error& err) {
  if (Is(err, ErrClosed)) return;
  if (bufferWarningDone.exchange(true)) return;
  if (envFlag("CORVANE_DISABLE_RECEIVE_BUFFER_WARNING")) return;
  platform::log::Printf("{}. See README.md#udp-buffer-sizes for details.", err.message());
}

void resetBufferWarningForTest() { bufferWarningDone = false; }

// With these modes the kernel sets DF and refuses a datagram that is too large with EMSGSIZE,
// which isSendMsgSizeErr recognises. Both families are tried because a socket may support only
// one, and one success is enough. The result is true or an error, never false.
Result<bool> setDF(int fd) {
  int v = IP_PMTUDISC_DO;
  bool v4 = ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v)) == 0;
  v = IPV6_PMTUDISC_DO;
  bool v6 = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof(v)) == 0;
  if (v4 && v6) {
    DefaultLogger.Debugf("Setting DF for IPv4 and IPv6.");
  } else if (v4) {
    DefaultLogger.Debugf("Setting DF for IPv4.");
  } else if (v6) {
    DefaultLogger.Debugf("Setting DF for IPv6.");
  } else {
    return NewError("setting DF failed for both IPv4 and IPv6");
  }
  return true;
}

Result<std::shared_ptr<rawConn>> wrapConn(std::shared_ptr<PacketConn> c) {
  // Small buffers cost throughput but do not stop the connection from working, so these errors are
  // not passed on.
  if (Error err = setReceiveBuffer(*c)) warnBufferSize(err);
  if (Error err = setSendBuffer(*c)) warnBufferSize(err);
  auto oob = std::dynamic_pointer_cast<OOBCapablePacketConn>(c);
  if (!oob) {
    DefaultLogger.Infof(
        "PacketConn is not a UDP socket. Disabling optimizations possible on UDP connections.");
    return std::shared_ptr<rawConn>(std::make_shared<basicConn>(std::move(c), false));
  }
  // Stays false for a connection without a descriptor, on which the option cannot be set.
  bool supportsDF = false;
  if (oob->Fd() >= 0) {
    auto df = setDF(oob->Fd());
    if (!df) return df.error();
    supportsDF = *df;
  }
  auto conn = newConn(std::move(oob), supportsDF);
  if (!conn) return conn.error();
  return std::shared_ptr<rawConn>(std::move(*conn));
}

bool isSendMsgSizeErr(const Error& err) {
  const auto* e = As<SyscallError>(err);
  return e != nullptr && e->Errno == EMSGSIZE;
}

// Linux reports EIO for a segmented UDP send when the network device lacks the checksum offload
// that it needs.
bool isGSOError(const Error& err) {
  const auto* e = As<SyscallError>(err);
  return e != nullptr && e->Errno == EIO;
}

// Blocks until a whole datagram arrives or the read fails. A truncated one is dropped and the loop
// reads the next into a new buffer, so callers never see partial packets.
Result<receivedPacket> basicConn::ReadPacket() {
  for (;;) {
    packetBufferRef buf = getPacketBuffer();
    auto r = conn_->ReadFrom(buf->Space());
    if (!r) return r.error();  // the buffer goes back with buf
    if (r->Truncated) {
      DefaultLogger.Debugf("Dropping a datagram from {} larger than {} bytes", r->From,
                           protocol::MaxPacketBufferSize);
      continue;
    }
    buf->SetLen(r->N);
    receivedPacket p{
        .buffer = std::move(buf), .remoteAddr = r->From, .rcvTime = platform::base::Now()};
    // Has to go through p.buffer, since buf was moved from just above. The length must be set
    // before that, as Data is taken from the filled buffer.
    p.data = p.buffer->Data();
    return p;
  }
}

// Delivers at most one packet, however large the span. An empty span returns before the read,
// which would otherwise take a datagram with no place to put it.
Result<size_t> basicConn::ReadPackets(std::span<receivedPacket> out) {
  if (out.empty()) return size_t(0);
  auto p = ReadPacket();
  if (!p) return p.error();
  out[0] = std::move(*p);
  return size_t(1);
}

// The unnamed last span is ignored: WriteTo takes only the payload and the address.
Result<size_t> basicConn::WritePacket(std::span<const uint8_t> b, const platform::net::Addr& addr,
                                      std::span<const uint8_t>) {
  return conn_->WriteTo(b, addr);
}

}  // namespace quic
