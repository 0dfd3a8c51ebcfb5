#pragma once
// The send connection of one QUIC connection: the transport's socket bound to one peer, with
// the source address (packet information) replies must leave from, and segmentation offload
// (GSO) when the socket has it.
//
// Write sends one datagram, or a batch of packets of `size` bytes (the last may be shorter)
// that leaves as separate datagrams of that size: in one system call with GSO, otherwise one
// call per packet. A GSO send that the device refuses (EIO) is sent again packet by packet,
// and this connection does not use GSO again (capabilities().GSO turns false); batches queued
// before that still leave whole, one datagram per packet.
//
// Threads: Write, LocalAddr, RemoteAddr, capabilities and info may be called from any thread,
// also at once (the socket writer drains the connection's send queue while its loop writes a
// CONNECTION_CLOSE): each write builds its control data on its own stack.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/protocol/protocol.h"
#include "internal/utils/log.h"
#include "platform/base/error.h"
#include "platform/net/addr.h"
#include "quic/packet_buffer.h"
#include "quic/sys_conn.h"
#include "quic/sys_conn_oob.h"

namespace quic {

// Threads: every operation from any thread, also at once (see the file comment).
class sendConn {
 public:
  virtual ~sendConn() = default;

  // Closes the shared socket itself: only for a connection that owns its socket's lifetime.
  [[nodiscard]] virtual Error Close() = 0;
  // The address datagrams leave from: the packet information's address when there is one,
  // else the socket's.
  virtual platform::net::Addr LocalAddr() const = 0;
  virtual platform::net::Addr RemoteAddr() const = 0;
  // Sends b: one datagram, or packets of size bytes back to back (the last may be shorter),
  // each its own datagram. 0 < size; with GSO size <= 65535 (fatal otherwise: the caller
  // builds the batches). Returns the socket's error; EMSGSIZE (isSendMsgSizeErr) means the
  // datagram was too large for the path.
  [[nodiscard]] virtual Error Write(std::span<const uint8_t> b, protocol::ByteCount size) = 0;
  // DF as the socket's; GSO as the socket's until a GSO send failed with EIO.
  virtual connCapabilities capabilities() const = 0;
  // The packet information datagrams are sent with (empty: the kernel chooses).
  virtual packetInfo info() const = 0;
};

// The send connection of the connection with remote over c. info is the packet information of
// the client's first Initial on the server (none on the client).
std::shared_ptr<sendConn> newSendConn(std::shared_ptr<rawConn> c, platform::net::Addr remote,
                                      packetInfo info, utils::Logger logger);

class sconn final : public sendConn {
 public:
  sconn(std::shared_ptr<rawConn> c, platform::net::Addr remote, packetInfo info,
        utils::Logger logger);

  Error Close() override { return conn_->Close(); }
  platform::net::Addr LocalAddr() const override { return localAddr_; }
  platform::net::Addr RemoteAddr() const override { return remoteAddr_; }
  Error Write(std::span<const uint8_t> b, protocol::ByteCount size) override;
  connCapabilities capabilities() const override;
  packetInfo info() const override { return info_; }

 private:
  // One datagram per packet of size bytes, each with the plain packet information.
  Error writeSegments(std::span<const uint8_t> b, size_t size);

  const std::shared_ptr<rawConn> conn_;
  const connCapabilities rawCap_;
  const platform::net::Addr localAddr_;
  const platform::net::Addr remoteAddr_;
  const utils::Logger logger_;
  const packetInfo info_;
  const oobBytes oob_;  // the packet information's control data, built once
  std::atomic<bool> gotGSOError_{false};
};

}  // namespace quic
