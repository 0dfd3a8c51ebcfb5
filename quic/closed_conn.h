#pragma once
// Closed-connection records: what the packet handler map routes a connection's IDs to during
// the 5 s after the connection ended, so that late datagrams are answered (or silently taken)
// instead of looking like datagrams for an unknown connection.
//
// closedLocalConn stands for a connection that this endpoint closed: it repeats the stored
// CONNECTION_CLOSE for the 1st, 2nd, 4th, 8th, 16th ... datagram it receives (so a peer that
// keeps sending gets an answer, at a rate that halves each time). closedRemoteConn stands for a
// connection the peer closed (or one closed without a packet to repeat): it answers nothing.
// Both release every datagram's buffer at once; shutdown and destroy do nothing.
//
// Threads: handlePacket may be called from the socket's reader thread and the server's packet
// thread at once; the counter is atomic. sendPacket must not block.

#include <atomic>
#include <cstdint>
#include <functional>

#include "internal/protocol/protocol.h"
#include "internal/utils/log.h"
#include "platform/base/error.h"
#include "platform/net/addr.h"
#include "quic/packet_buffer.h"
#include "quic/packet_handler.h"

namespace quic {

class closedLocalConn final : public packetHandler {
 public:
  // Queues the stored CONNECTION_CLOSE to the given address, sent from the given local address.
  using sendPacketFunc = std::function<void(const platform::net::Addr&, const packetInfo&)>;

  closedLocalConn(sendPacketFunc sendPacket, protocol::Perspective pers, utils::Logger logger);

  void destroy(Error) override {}
  protocol::Perspective getPerspective() const override { return perspective; }
  void handlePacket(receivedPacket p) override;
  void shutdown() override {}

 private:
  std::atomic<uint32_t> counter{0};  // datagrams received since the close
  const protocol::Perspective perspective;
  const utils::Logger logger;
  const sendPacketFunc sendPacket;
};

class closedRemoteConn final : public packetHandler {
 public:
  explicit closedRemoteConn(protocol::Perspective pers) : perspective(pers) {}

  void destroy(Error) override {}
  protocol::Perspective getPerspective() const override { return perspective; }
  // Releases the buffer; nothing else.
  void handlePacket(receivedPacket p) override { p.buffer.reset(); }
  void shutdown() override {}

 private:
  const protocol::Perspective perspective;
};

}  // namespace quic
