#pragma once
// retransmissionQueue: the frames of lost packets that must be sent again, other than STREAM
// frames (which go back to their send stream), kept apart per packet-number space until the
// packer builds the next packet of that space; and the PING frames the connection queues as
// probes.
//
// It is the acknowledgement handler of every frame it hands out, of the CRYPTO frames of the
// Initial and Handshake levels and of the framer's control frames: three views of the one
// queue (InitialAckHandler, HandshakeAckHandler, AppDataAckHandler) that differ only in the
// lists their OnLost fills. A view shares ownership of the queue, so a sent packet keeps it
// alive until its frames came back; the queue is therefore made by newRetransmissionQueue.
//
// Frames are resent as they were, oldest loss first; only CRYPTO frames are split to fit the
// room offered (at the same offset). Once a level's keys are dropped the packer no longer asks
// for its frames; they stay until the connection ends.
//
// Threads: the connection's event loop only.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "internal/ackhandler/frame.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/wire/crypto_frame.h"
#include "internal/wire/frame.h"

namespace quic {

class retransmissionQueue : public std::enable_shared_from_this<retransmissionQueue> {
 public:
  retransmissionQueue() = default;
  retransmissionQueue(const retransmissionQueue&) = delete;
  retransmissionQueue& operator=(const retransmissionQueue&) = delete;

  // A PING to send at the Initial, Handshake or 1-RTT level (a probe). Any other level ends the
  // process ("unexpected encryption level").
  void AddPing(protocol::EncryptionLevel level);

  bool HasInitialData() const { return !initialCryptoData.empty() || !initial.empty(); }
  bool HasHandshakeData() const { return !handshakeCryptoData.empty() || !handshake.empty(); }
  bool HasAppData() const { return !appData.empty(); }

  // The next frame to resend at the level within maxLen bytes, or none: CRYPTO data first (the
  // first frame, or its front when it must be split), then the other frames. A first frame that
  // does not fit blocks the frames behind it in its list.
  std::optional<wire::Frame> GetInitialFrame(protocol::ByteCount maxLen, protocol::VersionNumber v);
  std::optional<wire::Frame> GetHandshakeFrame(protocol::ByteCount maxLen,
                                               protocol::VersionNumber v);
  std::optional<wire::Frame> GetAppDataFrame(protocol::ByteCount maxLen, protocol::VersionNumber v);

  // The handler views. OnAcked does nothing; OnLost queues the frame in the view's space. The
  // application-data view refuses STREAM frames (fatal: "STREAM frames are handled with their
  // respective streams.").
  std::shared_ptr<ackhandler::FrameHandler> InitialAckHandler();
  std::shared_ptr<ackhandler::FrameHandler> HandshakeAckHandler();
  std::shared_ptr<ackhandler::FrameHandler> AppDataAckHandler();

 private:
  // A FIFO that keeps its storage: read from head, emptied once everything was taken.
  template <class T>
  struct frameList {
    std::vector<T> items;
    size_t head = 0;

    bool empty() const { return head == items.size(); }
    T& front() { return items[head]; }
    T popFront() {
      T t = std::move(items[head++]);
      if (head == items.size()) {
        items.clear();
        head = 0;
      }
      return t;
    }
    void pushBack(T t) { items.push_back(std::move(t)); }
  };

  enum class space { initial, handshake, appData };

  class ackHandler final : public ackhandler::FrameHandler {
   public:
    ackHandler(retransmissionQueue& q, space s) : q(q), s(s) {}
    void OnAcked(wire::Frame) override {}
    void OnLost(wire::Frame f) override;

   private:
    retransmissionQueue& q;
    const space s;
  };

  static std::optional<wire::Frame> getCryptoOrOtherFrame(frameList<wire::CryptoFrame>& crypto,
                                                          frameList<wire::Frame>& other,
                                                          protocol::ByteCount maxLen,
                                                          protocol::VersionNumber v);
  static std::optional<wire::Frame> getOtherFrame(frameList<wire::Frame>& other,
                                                  protocol::ByteCount maxLen,
                                                  protocol::VersionNumber v);

  frameList<wire::Frame> initial;
  frameList<wire::CryptoFrame> initialCryptoData;
  frameList<wire::Frame> handshake;
  frameList<wire::CryptoFrame> handshakeCryptoData;
  frameList<wire::Frame> appData;

  ackHandler initialHandler{*this, space::initial};
  ackHandler handshakeHandler{*this, space::handshake};
  ackHandler appDataHandler{*this, space::appData};
};

std::shared_ptr<retransmissionQueue> newRetransmissionQueue();

}  // namespace quic
