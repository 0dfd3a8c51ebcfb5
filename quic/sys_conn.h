#pragma once
// The transport's raw connection: its one socket as the transport reads and writes it.
//
// wrapConn turns the application's packet socket into a rawConn once per transport. A UDP
// socket (an OOBCapablePacketConn) becomes an oobConn (quic/sys_conn_oob.h): 2 MiB socket
// buffers, don't-fragment, batch reads with ECN and packet information, and segmentation
// offload when the kernel has it. Any other packet socket becomes a basicConn: one datagram
// per read, no control data.
//
// Threads: only the transport's reader thread reads (ReadPacket, ReadPackets) and sets the
// read deadline; WritePacket, LocalAddr and capabilities may be called from any thread at
// once (the socket writer, connection loops writing CONNECTION_CLOSE); Close from any thread,
// and it wakes a blocked read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/net/addr.h"
#include "quic/packet_buffer.h"
#include "quic/udp_conn.h"

namespace quic {

// What the socket can do, fixed when it is wrapped.
struct connCapabilities {
  bool DF = false;   // don't-fragment is set: path MTU discovery may run
  bool GSO = false;  // sends may carry a segment size (UDP_SEGMENT)
  bool GRO = false;  // reads may return coalesced datagrams (UDP_GRO), handed on one by one
};

// Threads: ReadPacket, ReadPackets and SetReadDeadline on the transport's reader thread; the
// rest from any thread (see the file comment).
class rawConn {
 public:
  virtual ~rawConn() = default;

  // Closes the socket: a blocked read fails with ErrClosed, which is not temporary.
  [[nodiscard]] virtual Error Close() = 0;
  virtual platform::net::Addr LocalAddr() const = 0;
  // The next datagram: its buffer (a pooled buffer with one reference, now the caller's), the
  // sender, the time it was read, its bytes, its ECN bits (Not-ECT when unknown) and where it
  // arrived (packet information, only on sockets bound to a wildcard address). Blocks until
  // one arrives; fails with ErrClosed after Close, with a temporary error once the read
  // deadline has passed, and with the socket's error otherwise (fatal for the transport).
  // Datagrams that cannot be handed on whole (longer than MaxLargePacketBufferSize) are
  // dropped here with a debug line, never handed on truncated.
  [[nodiscard]] virtual Result<receivedPacket> ReadPacket() = 0;
  // As ReadPacket, but hands out up to out.size() datagrams of one system call: those left
  // from the last batch read, or else a new batch. Returns how many were stored (at least 1).
  [[nodiscard]] virtual Result<size_t> ReadPackets(std::span<receivedPacket> out) = 0;
  // Reads fail with a temporary error once t has passed (also a read already blocked); the
  // zero time clears it.
  [[nodiscard]] virtual Error SetReadDeadline(monotime t) = 0;
  // Sends b as one datagram to addr with the control data oob (packet information, a segment
  // size; ignored without control-data support). Returns the bytes sent. Blocks while the
  // socket's send buffer is full.
  [[nodiscard]] virtual Result<size_t> WritePacket(std::span<const uint8_t> b,
                                                   const platform::net::Addr& addr,
                                                   std::span<const uint8_t> oob) = 0;
  virtual connCapabilities capabilities() const = 0;
};

// Wraps the application's socket, once per transport. Buffer-size failures only warn (once
// per process, see below); a socket where don't-fragment, ECN or packet information fails for
// both IPv4 and IPv6 is refused with that error.
[[nodiscard]] Result<std::shared_ptr<rawConn>> wrapConn(std::shared_ptr<PacketConn> c);

// The fallback raw connection over a plain packet socket: one datagram per read into a
// 1452-byte pool buffer (a longer datagram is dropped), no ECN, no packet information; oob is
// ignored on writes. Threads as rawConn.
class basicConn final : public rawConn {
 public:
  basicConn(std::shared_ptr<PacketConn> c, bool supportsDF)
      : conn_(std::move(c)), supportsDF_(supportsDF) {}
  Error Close() override { return conn_->Close(); }
  platform::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<receivedPacket> ReadPacket() override;
  Result<size_t> ReadPackets(std::span<receivedPacket> out) override;
  Error SetReadDeadline(monotime t) override { return conn_->SetReadDeadline(t); }
  Result<size_t> WritePacket(std::span<const uint8_t> b, const platform::net::Addr& addr,
                             std::span<const uint8_t> oob) override;
  connCapabilities capabilities() const override { return {.DF = supportsDF_, .GSO = false}; }

 private:
  const std::shared_ptr<PacketConn> conn_;
  const bool supportsDF_;
};

// True when err is the system's EMSGSIZE ("message too long": a datagram larger than the path
// allows, such as a failed path-MTU probe). The send queue ignores such write errors.
bool isSendMsgSizeErr(const Error& err);
// True when err is a system-call error with EIO: the device refused segmentation offload.
bool isGSOError(const Error& err);

// Asks for a 2 MiB receive [send] buffer, forcing it (SO_RCVBUFFORCE) where the process may.
// Fails when the socket cannot set it, or the size read back stays below 2 MiB.
[[nodiscard]] Error setReceiveBuffer(PacketConn& c);
[[nodiscard]] Error setSendBuffer(PacketConn& c);
// Sets don't-fragment for IPv4 and IPv6 on fd; true when at least one of them took.
[[nodiscard]] Result<bool> setDF(int fd);

// The process-wide buffer-size warning: the first call prints err's text and a pointer to the
// documentation to the process's log, unless CORVANE_DISABLE_RECEIVE_BUFFER_WARNING is true;
// later calls print nothing. A failure on a socket that was already closed is not reported.
void warnBufferSize(const Error& err);
// Tests only: forgets that the warning was given.
void resetBufferWarningForTest();

// The value of an environment variable as a boolean: "1", "t", "T", "TRUE", "true", "True" are
// true; anything else (unset, "0", "false", "yes") is not.
bool envFlag(const char* name);

}  // namespace quic
