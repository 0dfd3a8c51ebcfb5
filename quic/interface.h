#pragma once
// The public face of the transport: a connection as the application sees it (Connection,
// EarlyConnection, ConnectionState) and the listener through which a server hands out its
// connections (EarlyListener). The HTTP/3 server and client are written against these; the
// connection and the server implement them.
//
// Threads. Every method may be called from any thread, any number at once. The blocking calls
// (AcceptStream, AcceptUniStream, OpenStreamSync, OpenUniStreamSync, ReceiveMessage,
// CloseWithError, EarlyListener::Accept) wait in the caller's thread. A connection runs its
// event loop as a task on a loop thread shared with other connections (platform/task's
// LoopPool); code that runs on that thread (the readiness callbacks below, and streams'
// SetReadReadyCallback) must never block it.
//
// Readiness without a thread. A server with many connections does not keep a thread blocked in
// AcceptStream per connection: it installs an accept callback and accepts with TryAcceptStream.
//   - SetAcceptStreamReadyCallback(cb) (bidirectional) and SetAcceptUniStreamReadyCallback(cb)
//     install cb for the peer's streams of that type, replacing an earlier one; null removes it.
//   - cb runs on the connection's loop thread, from within the loop's handling of the frame that
//     opened the peer's stream (before that frame's data is handed to the stream), and when the
//     connection closes or 0-RTT was rejected; no lock of the streams, the stream maps or the
//     connection is held.
//   - Notifications coalesce: after one, the next comes only once a TryAccept... found no
//     stream waiting. So accept with TryAccept... until it returns null (or an error). The
//     close is always notified and is the last notification: TryAccept... then returns the
//     close error, and the connection drops cb (and what it captured).
//   - Streams that arrived before cb was installed are not notified: call TryAccept... once
//     after installing it, from any thread. That call may run at the same time as cb on the
//     loop thread: guard what both touch.
//   - cb must not block the loop. It may call TryAcceptStream, TryAcceptUniStream,
//     OpenUniStream, OpenStream, CloseWithError (which does not wait on the loop thread),
//     ConnectionState, the addresses, and on streams everything the streams' readiness contract
//     allows (quic/stream_interfaces.h: TryRead, SetReadReadyCallback, CancelRead, ...); never
//     AcceptStream, OpenStreamSync, ReceiveMessage, Read, or anything else that waits.
//   - Removal: removed on the loop thread (for instance from within cb), no call follows;
//     removed on another thread, a call already under way may still run.
// A typical server, entirely on the loop thread: the accept callback takes each new stream and
// installs a read callback on it; the read callback collects the request's first bytes with
// TryRead until the request's head is complete, removes itself and hands the stream to a
// worker thread, where blocking Read and Write take over.
//
// Lifetime. Connections and streams are shared (std::shared_ptr). A stream may outlive its
// connection: once the connection closed, its calls return the close error (or their own
// standing error) and reach nothing of the connection.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/handshake/crypto_setup.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/qerr/error_codes.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/net/addr.h"
#include "platform/task/context.h"
#include "platform/tls/quic.h"
#include "quic/stream_interfaces.h"

namespace quic {

// The application's error code in CONNECTION_CLOSE frames (for HTTP/3: its ErrCode values).
using qerr::ApplicationErrorCode;

// The key under which a handshake's context carries the QUIC version (read by a TLS
// configuration's per-client callback, for example to choose the ALPN).
inline constexpr const handshake::quicVersionContextKey& QUICVersionContextKey =
    handshake::QUICVersionContextKey;

// A consistent snapshot of a connection's negotiated state.
struct ConnectionState {
  platform::tls::ConnectionState TLS;  // version, cipher suite, ALPN, server name, ...
  bool SupportsDatagrams = false;      // the peer announced a max_datagram_frame_size above 0
  bool Used0RTT = false;
  protocol::VersionNumber Version;  // the QUIC version, fixed at construction
};

// A QUIC connection after its handshake completed (the server's Accept may hand it out
// earlier, as an EarlyConnection).
class Connection {
 public:
  virtual ~Connection() = default;

  // The peer's next bidirectional stream, in stream-ID order, waiting until it exists. A stream
  // already waiting is returned even when ctx is done. Errors: the connection's close error
  // (closed before or while waiting); ctx's error; Err0RTTRejected (client, after the server
  // rejected 0-RTT).
  [[nodiscard]] virtual Result<std::shared_ptr<Stream>> AcceptStream(
      const platform::task::Context& ctx) = 0;
  // The same for the peer's unidirectional streams.
  [[nodiscard]] virtual Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(
      const platform::task::Context& ctx) = 0;

  // Closes the connection with an application CONNECTION_CLOSE (code, and desc as the reason)
  // and waits until the connection has finished closing (every stream and every waiting call
  // has failed with the close error). Called on the connection's own loop thread (from a
  // readiness callback), it requests the close and returns without waiting. A second call
  // only waits. Always returns no error.
  virtual Error CloseWithError(ApplicationErrorCode code, std::string desc) = 0;

  // The negotiated state so far; a consistent copy, any time.
  virtual quic::ConnectionState ConnectionState() = 0;

  // Cancelled, with the final close error as its cause, once the connection has closed.
  // Carries the connection's tracing ID.
  virtual platform::task::Context Context() = 0;

  // The local address of the connection's socket.
  virtual platform::net::Addr LocalAddr() = 0;

  // A new bidirectional stream without waiting. Errors: a temporary "too many open streams"
  // at the peer's limit; the close error; Err0RTTRejected. Neither program uses it.
  [[nodiscard]] virtual Result<std::shared_ptr<Stream>> OpenStream() = 0;
  // A new bidirectional stream, waiting while the peer's limit leaves no room (waiters are
  // served in call order). Errors: the close error; ctx's error; Err0RTTRejected.
  [[nodiscard]] virtual Result<std::shared_ptr<Stream>> OpenStreamSync(
      const platform::task::Context& ctx) = 0;
  // A new unidirectional stream without waiting; errors as OpenStream.
  [[nodiscard]] virtual Result<std::shared_ptr<SendStream>> OpenUniStream() = 0;
  // A new unidirectional stream, waiting; errors as OpenStreamSync. Neither program uses it.
  [[nodiscard]] virtual Result<std::shared_ptr<SendStream>> OpenUniStreamSync(
      const platform::task::Context& ctx) = 0;

  // The next DATAGRAM payload. Neither program uses it; the connection need not support it
  // (it then fails with an error).
  [[nodiscard]] virtual Result<std::vector<uint8_t>> ReceiveMessage(
      const platform::task::Context& ctx) = 0;

  // The peer's address.
  virtual platform::net::Addr RemoteAddr() = 0;

  // Sends payload in a DATAGRAM frame. Neither program uses it; as ReceiveMessage.
  virtual Error SendMessage(std::span<const uint8_t> payload) = 0;

  // Readiness of the accept queues (file comment).
  virtual void SetAcceptStreamReadyCallback(ReadyCallback cb) = 0;
  virtual void SetAcceptUniStreamReadyCallback(ReadyCallback cb) = 0;
  // The peer's next stream of the type if one is waiting, without waiting: null without an
  // error when none is. Errors: the close error; Err0RTTRejected.
  [[nodiscard]] virtual Result<std::shared_ptr<Stream>> TryAcceptStream() = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<ReceiveStream>> TryAcceptUniStream() = 0;
};

// A connection usable before its handshake completed: a server's connection as soon as it may
// receive 0-RTT data, a client's as soon as it may send it. Streams opened and accepted early
// carry 0-RTT data.
class EarlyConnection : public Connection {
 public:
  // Cancelled (done) when the handshake completes; cancelled with the close error when the
  // connection closes before that. Check it without waiting with Err() != nullptr; wait with
  // WaitDone, its StopToken or OnCancel.
  virtual platform::task::Context HandshakeComplete() = 0;

  // The connection that replaces this one after 0-RTT was rejected. Neither program uses it;
  // the connection need not support it (it then returns null).
  virtual std::shared_ptr<Connection> NextConnection() = 0;
};

// What a QUIC server hands its connections out through.
class EarlyListener {
 public:
  virtual ~EarlyListener() = default;

  // The next connection that is ready (for early data), waiting until one is. Errors: ctx's
  // error; "quic: server closed" after Close; the transport's error after it failed.
  [[nodiscard]] virtual Result<std::shared_ptr<EarlyConnection>> Accept(
      const platform::task::Context& ctx) = 0;

  // The local address of the listener's socket.
  virtual platform::net::Addr Addr() = 0;

  // Stops the server: a waiting Accept returns "quic: server closed"; every connection of the
  // server is closed (application error 0). Waits until the server's tasks have ended. A second
  // call does nothing. Always returns no error.
  virtual Error Close() = 0;
};

// A client connection ends itself with this error after a Version Negotiation packet that
// offered a version it supports; the dial then builds a new connection with that version,
// whose first packet number is nextPacketNumber. Between the connection and the dial only.
struct errCloseForRecreating {
  protocol::PacketNumber nextPacketNumber = 0;
  protocol::VersionNumber nextVersion;

  // "closing connection in order to recreate it"
  std::string message() const;
};

}  // namespace quic
