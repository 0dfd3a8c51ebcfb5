#pragma once
// streamSenderLink: the one way from a connection's streams to the connection.
//
// Applications hold streams by std::shared_ptr, so a stream can outlive its connection, and an
// application thread can be inside a stream call (Write, Close, CancelWrite, Read, CancelRead)
// at the moment the connection closes and is destroyed. Streams therefore never hold the
// connection itself: they share this link, and every call from a stream into the connection
// (the streamSender calls, and the flow-control bookkeeping that reaches the connection's flow
// controller and window-update queue) goes through a use of it. The connection disconnects the
// link when it closes; disconnect waits for the uses in progress, and after it no use starts.
// A stream used after its connection is gone thus never touches the connection: it returns the
// close error it was given by closeForShutdown (or whatever its own state says), and its calls
// into the connection are dropped.
//
// The connection's close processing: streamsMap.CloseWithError(err) (every stream in the maps
// learns the close error), then disconnect(); only then may the connection's flow controller,
// window-update queue, framer or the connection itself be destroyed. The connection's
// destructor disconnects too, as a safety net.
//
// Threads: any thread, any number at once. A use is one atomic increment and one decrement;
// nothing is locked. disconnect blocks until the uses in progress have ended: it must not be
// called from within a call that came through this link (that use would never end), and the
// calls made through the link must not wait for the connection's event loop.

#include <atomic>
#include <cstdint>
#include <memory>

#include "internal/protocol/protocol.h"
#include "internal/wire/frame.h"
#include "quic/stream_interfaces.h"

namespace quic {

class streamSenderLink final {
 public:
  // connection: the streams' sender while connected; it must stay valid until disconnect
  // returned.
  explicit streamSenderLink(streamSender& connection) : connection(&connection) {}
  streamSenderLink(const streamSenderLink&) = delete;
  streamSenderLink& operator=(const streamSenderLink&) = delete;

  // A use of the connection: while it is held, the connection exists. Empty (false) once the
  // link is disconnected. Move-only; releases on destruction.
  class use {
   public:
    use() = default;
    use(use&& o) noexcept : link(o.link) { o.link = nullptr; }
    use& operator=(use&&) = delete;
    ~use() {
      if (link) link->leave();
    }
    explicit operator bool() const { return link != nullptr; }
    streamSender* operator->() const { return link->connection; }

   private:
    friend class streamSenderLink;
    explicit use(streamSenderLink* l) : link(l) {}
    streamSenderLink* link = nullptr;
  };

  // Starts a use; an empty one after disconnect.
  [[nodiscard]] use enter();

  // The streamSender calls, each in a use of its own; dropped after disconnect.
  void onHasStreamData(protocol::StreamID id) {
    if (use u = enter()) u->onHasStreamData(id);
  }
  void onStreamCompleted(protocol::StreamID id) {
    if (use u = enter()) u->onStreamCompleted(id);
  }
  void queueControlFrame(wire::Frame f) {
    if (use u = enter()) u->queueControlFrame(std::move(f));
  }

  // Refuses every later use and waits until the uses in progress have ended. Idempotent.
  void disconnect();
  bool connected() const;

 private:
  void leave();

  static constexpr uint64_t kDisconnected = uint64_t(1) << 63;
  // The number of uses in progress, with kDisconnected set once disconnected.
  std::atomic<uint64_t> state{0};
  streamSender* const connection;
};

// A link to connection, for its streams and stream maps.
std::shared_ptr<streamSenderLink> newStreamSenderLink(streamSender& connection);

}  // namespace quic
