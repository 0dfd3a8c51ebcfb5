#pragma once
// The HTTP/3 client of one authority (host and port) over one QUIC connection: what the round
// tripper (http3/roundtrip.h) keeps per authority.
//
// A client is made undialed (newClient). Its first request dials, once: the dial function
// gives an EarlyConnection; the client then opens its control stream and sends its SETTINGS
// (stream type 0x00, then SETTINGS: "00 04 00" with the defaults), and starts reading the
// server's unidirectional streams. Every request opens a bidirectional stream, writes its
// HEADERS (http3/request_writer.h), a body if it has one, and reads the response
// (http3/client_request.cpp). A failed dial is kept and every later request fails with it.
//
// The server's streams. The server's unidirectional streams are read on the connection's loop
// thread through the readiness callbacks (no thread per stream: the server opens them at will),
// and only as far as the client needs them:
//   - control (0x00): its first frame must be SETTINGS; a frame that cannot be read closes the
//     connection with H3_FRAME_ERROR, another frame with H3_MISSING_SETTINGS, and SETTINGS that
//     announce HTTP datagrams while this client enables them over a connection without QUIC
//     datagrams with H3_SETTINGS_ERROR ("missing QUIC Datagram support"). Nothing more is read.
//   - push (0x01): the connection is closed with H3_ID_ERROR (the client allows no pushes);
//   - QPACK encoder and decoder streams (0x02, 0x03): left open and unread (no dynamic table);
//   - any other type: STOP_SENDING with H3_STREAM_CREATION_ERROR.
// The server may open no bidirectional streams (MaxIncomingStreams -1).
//
// Configuration. The caller's Config is never changed: the client works on a copy with exactly
// one QUIC version (the caller's only one, or version 1), MaxIncomingStreams -1 where it was
// 0, and EnableDatagrams from the options. The TLS configuration is copied too, with the
// authority's host as server name when it names none and the single ALPN "h3".
//
// Threads. Requests may run from any number of threads at once. Per request there is no thread
// of the client's own but, when the request has a body, one that sends it; these are joined by
// Close (after the connection is closed, so that a blocked write ends). The request context is
// watched by a callback (Context::OnCancel), which resets the stream both ways with
// H3_REQUEST_CANCELLED when the context ends before the request is finished.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "http3/body.h"
#include "http3/error_codes.h"
#include "http3/request_writer.h"
#include "internal/utils/log.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/qpack/decoder.h"
#include "platform/task/context.h"
#include "platform/tls/config.h"
#include "quic/config.h"
#include "quic/interface.h"

namespace quic::http3 {

class requestWatcher;  // http3/client_response.h

// The method of a request that may go out as 0-RTT data, before the handshake completes. It is
// sent as "GET", and the caller's record is changed to "GET".
inline constexpr std::string_view MethodGet0RTT = "GET_0RTT";

// Options of one request.
struct RoundTripOpt {
  // Use a cached connection only: fail with ErrNoCachedConn instead of dialing (round tripper).
  bool OnlyCachedConn = false;
  // Leave the request stream open (no FIN) after the request, for the caller.
  bool DontCloseRequestStream = false;
};

// Dials addr ("host:port") with the TLS configuration and the QUIC configuration, giving a
// connection that may be used before its handshake completed. Called on the requesting thread;
// may block until ctx ends.
using dialFunc = std::function<Result<std::shared_ptr<EarlyConnection>>(
    const platform::task::Context& ctx, const std::string& addr,
    std::shared_ptr<const platform::tls::Config> tlsConf, std::shared_ptr<const Config> conf)>;

// What the round tripper hands each of its clients.
struct roundTripperOpts {
  bool DisableCompression = false;  // never ask for gzip
  bool EnableDatagram = false;      // announce H3_DATAGRAM and enable QUIC datagrams
  int64_t MaxHeaderBytes = 0;       // largest response HEADERS payload; <= 0: 10 MiB
  std::unordered_map<uint64_t, uint64_t> AdditionalSettings;  // sent in SETTINGS
};

// The response HEADERS payload limit when none is configured: 10 MiB.
inline constexpr int64_t defaultMaxResponseHeaderBytes = 10 * 1024 * 1024;

// What the round tripper needs of a client.
class roundTripCloser {
 public:
  virtual ~roundTripCloser() = default;
  // Closes the connection (H3_NO_ERROR), when there is one, and ends the client's tasks.
  virtual Error Close() = 0;
  // Whether the connection exists and has completed its handshake; never waits.
  virtual bool HandshakeComplete() = 0;
  // Sends req and gives its response, whose Body the caller reads and closes. req must outlive
  // the response (Response::Request points to it). Changes req's method from "GET_0RTT" to
  // "GET".
  [[nodiscard]] virtual Result<platform::http::Response> RoundTripOpt(platform::http::Request& req,
                                                                      http3::RoundTripOpt opt) = 0;
};

// The configuration of a client without one: no bidirectional streams for the server and a
// keep-alive every 10 s.
Config defaultQuicConfig();

// The dialer of clients made without one: the transport's DialAddrEarly, once a program links
// it in; until then, a dial fails with "http3: no dialer".
extern dialFunc dialAddr;

class client final : public roundTripCloser {
 public:
  // Use newClient.
  client(std::string hostname, std::shared_ptr<const platform::tls::Config> tlsConf,
         roundTripperOpts opts, std::shared_ptr<const Config> config, dialFunc dialer);
  ~client() override;
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Errors of a request, in order: "http3 client BUG: RoundTripOpt called for the wrong client
  // (expected %s, got %s)"; the dial's error (kept for every later request); the request
  // context's error while waiting for the handshake; OpenStreamSync's error; then those of the
  // request itself (client_request.cpp), each after the stream was reset or the connection
  // closed with its code.
  [[nodiscard]] Result<platform::http::Response> RoundTripOpt(platform::http::Request& req,
                                                              http3::RoundTripOpt opt) override;
  // Closes the connection with H3_NO_ERROR and an empty reason (its result; no error without a
  // connection), then joins the body-sending tasks.
  Error Close() override;
  bool HandshakeComplete() override;

  // The dialed connection, or null. Any thread.
  std::shared_ptr<EarlyConnection> connection() const;
  const std::string& authority() const { return hostname; }
  // The configurations the client dials with.
  const std::shared_ptr<const Config>& quicConfig() const { return config; }
  const std::shared_ptr<const platform::tls::Config>& tlsConfig() const { return tlsConf; }

 private:
  struct requestError;
  struct bodyTask;

  // Dials and sets the connection up; the dial's error is returned.
  Error dial(const platform::task::Context& ctx);
  // Opens the control stream and writes the stream type and SETTINGS in one write.
  Error setupConn(EarlyConnection& conn);

  requestError doRequest(platform::http::Request& req, const std::shared_ptr<EarlyConnection>& conn,
                         const std::shared_ptr<quic::Stream>& str, http3::RoundTripOpt opt,
                         std::unique_ptr<requestWatcher>& reqDone, platform::http::Response& rsp);
  // Starts the task that sends the request body over str and then (unless keepOpen) closes the
  // stream's send side.
  void startBodyTask(std::shared_ptr<Stream> str, std::shared_ptr<platform::http::ReadCloser> body,
                     int64_t contentLength, bool keepOpen);

  const std::shared_ptr<const platform::tls::Config> tlsConf;
  const std::shared_ptr<const Config> config;
  const roundTripperOpts opts;
  std::once_flag dialOnce;
  const dialFunc dialer;
  Error handshakeErr;  // written once, inside dialOnce
  std::unique_ptr<requestWriter> requestWriter_;
  const platform::qpack::Decoder decoder;
  const std::string hostname;  // authorityAddr("https", the given host)
  mutable std::mutex connMu;   // guards conn
  std::shared_ptr<EarlyConnection> conn;
  utils::Logger logger;

  std::mutex tasksMu;  // guards bodyTasks; a leaf lock
  std::list<std::unique_ptr<bodyTask>> bodyTasks;
};

// A client for hostname ("host", "host:port" or "[v6]:port"). tlsConf and conf may be null
// (defaultQuicConfig); neither is changed. dialer may be empty (dialAddr). Fails with "can only
// use a single QUIC version for dialing a HTTP/3 connection" when conf lists more than one
// version. Dials nothing.
[[nodiscard]] Result<std::shared_ptr<client>> newClient(
    const std::string& hostname, std::shared_ptr<const platform::tls::Config> tlsConf,
    roundTripperOpts opts, const Config* conf, dialFunc dialer);

// Reads the server's unidirectional streams of conn from now on (file comment), on its loop
// thread; enableDatagram: the client announced H3_DATAGRAM. Any thread.
void handleUnidirectionalStreams(const std::shared_ptr<EarlyConnection>& conn, bool enableDatagram,
                                 const utils::Logger& logger);

// Sends body over str as DATA frames, one per chunk read (chunks of at most 8192 bytes), and
// closes body on every path. contentLength -1: until the body ends. Otherwise the body must be
// exactly that long: a longer or shorter one resets the send side with H3_REQUEST_CANCELLED
// and fails with "http: ContentLength=%d with Body length %d". A read error of the body also
// resets the send side (H3_REQUEST_CANCELLED) and is returned; so is a write error.
[[nodiscard]] Error sendRequestBody(Stream& str, platform::http::ReadCloser& body,
                                    int64_t contentLength);

}  // namespace quic::http3
