#pragma once
// Server: HTTP/3 (RFC 9114) over QUIC connections, with QPACK's static table only.
//
// Per connection the server opens its control stream (type 0x00 and a SETTINGS frame; with the
// defaults the bytes 00 04 00), reads the peer's control stream (its first frame must be
// SETTINGS), refuses push streams, ignores QPACK encoder and decoder streams, and serves every
// bidirectional stream as one request: HEADERS, then the handler, then the response and FIN.
//
// Threads. A client can multiply connections and streams at will, so none of them gets a thread:
//   - ServeListener runs in the caller's thread and accepts connections there;
//   - everything that only waits for the peer (accepting streams, reading a stream's type, the
//     control stream's SETTINGS, a request's first frame) runs on the connection's loop thread,
//     driven by the readiness callbacks of quic/interface.h and never blocking it;
//   - once a request's HEADERS frame is in, the request goes to a bounded pool of handler
//     threads (MaxHandlers); requests wait in order for a free one. There the field section is
//     decoded, the handler runs with the blocking stream calls, and the response is completed.
// The server's threads are thus its listeners' callers plus at most MaxHandlers workers.
//
// Completing a response: when the handler returns with the whole body still in the writer's
// buffer and no Content-Length set, the server adds one (not for 204 and 304, which carry no
// content, nor for a HEAD response the handler wrote nothing for); then it flushes, stops
// reading the request with H3_NO_ERROR and ends the stream (FIN).
//
// Handler faults: a handler that throws (HandlerFault, or any other exception) ends its
// response abnormally. The fault is logged at error level as "http: panic serving: %v\n%s"
// (value and stack of the serving thread) unless its value is ErrAbortHandler; nothing more of
// the response is sent, the request stream's read side is stopped with H3_NO_ERROR and its
// send side is reset with H3_INTERNAL_ERROR, so the client never takes a cut response for a
// whole one.
//
// Errors sent to the peer (stream: the send side is reset; connection: closed):
//   first frame of a request unreadable (ended, reset, hook error)   0x10d stream
//   first frame of a request not HEADERS        0x105 connection "expected first frame to be a
//                                               HEADERS frame"
//   HEADERS payload above MaxHeaderBytes        0x106 stream
//   field section cut short                     0x10d stream
//   QPACK decoding failure                      0x101 connection, the decoder's error text
//   header field rules broken (headers.h)       0x10e stream
//   frame other than DATA/HEADERS in a body     0x105 connection
//   body longer or shorter than Content-Length  0x10e stream, both directions
//   handler closes the request body             0x10c stream read side
//   handler fault                               0x102 stream; read side 0x100
//   handler wrote less than its Content-Length  0x102 stream; read side 0x100
//   response complete                           0x100 stream read side, then FIN
//   control stream: first frame unreadable      0x106 connection
//   control stream: first frame not SETTINGS    0x10a connection
//   H3_DATAGRAM without QUIC datagram support   0x109 connection "missing QUIC Datagram
//                                               support" (only with EnableDatagrams)
//   a second control stream                     0x103 connection (RFC 9114 section 6.2.1)
//   push stream from the client                 0x103 connection
//   unidirectional stream of type 4 or above    0x103 stream read side (unless hijacked)

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http3/error_codes.h"
#include "http3/frames.h"
#include "internal/utils/log.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/tls/config.h"
#include "quic/config.h"
#include "quic/interface.h"

namespace quic {
class PacketConn;
}  // namespace quic

namespace quic::http3 {

// What the server listens on: the QUIC server's listener.
using QUICEarlyListener = quic::EarlyListener;

// Obtain a listener: over a packet socket the caller owns (quicListen) or on a UDP address that
// the listener opens (quicListenAddr). Replaceable (tests); by default they fail with
// errNoQUICTransport until the transport provides its ListenEarly and ListenAddrEarly.
using quicListenFunc = std::function<Result<std::shared_ptr<QUICEarlyListener>>(
    std::shared_ptr<quic::PacketConn>, std::shared_ptr<const platform::tls::Config>,
    const quic::Config&)>;
using quicListenAddrFunc = std::function<Result<std::shared_ptr<QUICEarlyListener>>(
    const std::string&, std::shared_ptr<const platform::tls::Config>, const quic::Config&)>;
extern quicListenFunc quicListen;
extern quicListenAddrFunc quicListenAddr;
// "http3: no QUIC transport to listen with"
extern const Error errNoQUICTransport;

// The key of a request context's value naming the serving Server (a Server*).
struct contextKey {
  std::string name;
  // "corvane/http3 context value " + name
  std::string String() const;
};
extern const contextKey ServerContextKey;  // "http3-server"

// "use of http3.Server without TLSConfig"
extern const Error errServerWithoutTLSConfig;

// The outcome of handling one request stream: reset the stream's send side with streamErr and
// close the connection with connErr, where set (0: not set).
struct requestError {
  Error err;
  ErrCode streamErr;
  ErrCode connErr;
};

// Offered a request stream whose first frame has a type above 0xd (with a null error), and the
// failure to read a first frame type (type 0 with the error). Hijacked: the hook has taken
// the stream over. Runs on the connection's loop thread: it must not block (it may hand the
// stream to a thread of its own).
using streamHijackerFunc =
    std::function<frameHookResult(FrameType, const std::shared_ptr<quic::Connection>&,
                                  const std::shared_ptr<quic::Stream>&, Error)>;
// Offered unidirectional streams of types 4 and above (null error), and the failure to read a
// stream type (type 0 with the error); true: taken over. Loop thread, must not block.
using uniStreamHijackerFunc =
    std::function<bool(StreamType, const std::shared_ptr<quic::Connection>&,
                       const std::shared_ptr<quic::ReceiveStream>&, Error)>;

// Handler threads when MaxHandlers is 0 or less.
inline constexpr int defaultMaxHandlers = 64;
// HEADERS payload limit when MaxHeaderBytes is 0 or less.
inline constexpr int64_t defaultMaxHeaderBytes = 1 << 20;

class serverCore;

// Built as a plain record: set the fields, then serve. The fields must not change once serving
// began. Destroying the server closes its listeners and waits for the handlers that run.
class Server {
 public:
  // The UDP address to listen on; empty means ":https" (port 443 on every address).
  std::string Addr;
  // A port to announce; not used by this server.
  int Port = 0;
  // Required: the TLS configuration (certificate). The server adds ALPN per connection.
  std::shared_ptr<const platform::tls::Config> TLSConfig;
  // Optional transport configuration; none means the defaults with 0-RTT allowed.
  std::shared_ptr<const quic::Config> QuicConfig;
  // None: the HTTP library's default request multiplexer.
  std::shared_ptr<platform::http::Handler> Handler;
  // Announce H3_DATAGRAM, and require QUIC datagram support of a peer that announces it.
  bool EnableDatagrams = false;
  // The largest HEADERS payload accepted; 0 or less means defaultMaxHeaderBytes (1 MiB).
  int64_t MaxHeaderBytes = 0;
  // Sent in every SETTINGS frame besides H3_DATAGRAM.
  std::unordered_map<uint64_t, uint64_t> AdditionalSettings;
  streamHijackerFunc StreamHijacker;
  uniStreamHijackerFunc UniStreamHijacker;
  // Handler threads: at most this many handlers run at once; further requests wait for a free
  // thread. 0 or less means defaultMaxHandlers. Threads start as requests need them and stay
  // until the server is destroyed.
  int MaxHandlers = 0;
  // The server's logger; when unset, the process logger with the prefix "server" is put in at
  // the first listener.
  std::optional<utils::Logger> logger;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on Addr with TLSConfig and serves until that fails; returns only with an error.
  [[nodiscard]] Error ListenAndServe();
  // Accepts and serves the listener's connections in the calling thread until it fails or
  // closes. Errors: ErrServerClosed (the server or the listener closed), the listener's
  // other errors as they are.
  [[nodiscard]] Error ServeListener(std::shared_ptr<QUICEarlyListener> ln);
  // Closes every registered listener; further serving fails with ErrServerClosed. Open
  // connections are left to the listeners' Close. Returns the first close error.
  Error Close();

  // Listens with tlsConf (over socket when given, else on Addr) and serves. Errors:
  // errServerWithoutTLSConfig, ErrServerClosed, the listen error, ServeListener's errors.
  [[nodiscard]] Error serveConn(std::shared_ptr<const platform::tls::Config> tlsConf,
                                std::shared_ptr<quic::PacketConn> socket);
  // Serves one connection: opens the control stream and installs the readiness callbacks that
  // drive the rest on the connection's loop thread; returns at once. Error: "opening the
  // control stream failed: %w".
  [[nodiscard]] Error handleConn(std::shared_ptr<quic::EarlyConnection> conn);

  // Handler threads started so far (tests).
  size_t handlerThreads() const;

 private:
  [[nodiscard]] Error addListener(const std::shared_ptr<QUICEarlyListener>& ln);
  void removeListener(const std::shared_ptr<QUICEarlyListener>& ln);
  // The state shared with loop threads and handler threads, made from the fields on first use.
  std::shared_ptr<serverCore> getCore();

  mutable std::mutex mutex;  // guards listeners, closed, logger and core; a leaf lock
  std::vector<std::shared_ptr<QUICEarlyListener>> listeners;
  bool closed = false;
  std::shared_ptr<serverCore> core;
};

// A TLS configuration for HTTP/3 over QUIC, built from base: its per-client hook (after base's
// own, whose error fails the handshake and whose configuration replaces base) hands out a copy
// of base whose protocol list is exactly "h3" for QUIC versions 1 and 2 and when no version is
// known, and the empty protocol (no ALPN in common: the handshake fails) for any other.
std::shared_ptr<const platform::tls::Config> ConfigureTLSConfig(
    std::shared_ptr<const platform::tls::Config> base);

}  // namespace quic::http3
