#pragma once
// RoundTripper: the HTTP/3 client entry point, an http::RoundTripper that keeps one client
// (http3/client.h) per authority and dials all of them through one shared QUIC transport over
// one UDP socket of its own.
//
// Per request: the request is checked (URL, scheme https, host, header fields, method); the
// client of its authority ("host:port", port 443 by default) is taken from the cache or made;
// the client sends the request. A request that fails drops its client from the cache, and the
// client is closed (H3_NO_ERROR) once no request or response body uses it any more, so that
// its connection and trace end. A failure that is a time-out on a cached client whose
// handshake had completed (an idle connection that died) is tried once more, on a new
// connection.
//
// Configuration: the public fields are set before the first request and not changed after.
// The TLS and QUIC configurations are shared with every client, which copy them.
//
// Threads: any number of requests at once, from any threads. mutex covers finding or making a
// client (not its dial, which runs in the client's first request), dropping one and Close.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http3/client.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/net/addr.h"
#include "platform/task/context.h"
#include "platform/tls/config.h"
#include "quic/config.h"
#include "quic/interface.h"

namespace quic::http3 {

// "http3: no cached connection was available": OnlyCachedConn without a cached client.
extern const Error ErrNoCachedConn;

// What the round tripper needs of its shared QUIC transport: a UDP socket of its own (on any
// local address, an ephemeral port) and the transport over it.
class quicTransport {
 public:
  virtual ~quicTransport() = default;
  // Dials addr with 0-RTT allowed and no host text (the TLS server name comes from tlsConf).
  [[nodiscard]] virtual Result<std::shared_ptr<EarlyConnection>> DialEarly(
      const platform::task::Context& ctx, const platform::net::Addr& addr,
      std::shared_ptr<const platform::tls::Config> tlsConf, std::shared_ptr<const Config> conf) = 0;
  // Closes the transport (every connection on it), then the socket; the first failure.
  virtual Error Close() = 0;
};

// Opens a UDP socket and makes a transport over it.
using newTransportFunc = std::function<Result<std::shared_ptr<quicTransport>>()>;

// The production transport: a UDP socket on the IPv4 wildcard address and an ephemeral port,
// and a quic::Transport over it that dials every client.
Result<std::shared_ptr<quicTransport>> newUDPTransport();

// Makes the client of an authority: newClient's signature.
using newClientFunc = std::function<Result<std::shared_ptr<roundTripCloser>>(
    const std::string& authority, std::shared_ptr<const platform::tls::Config> tlsConf,
    roundTripperOpts opts, const Config* conf, dialFunc dialer)>;

// The cache entry of one authority: its client, and the requests that use it (from getClient
// until the request failed, or until its response body was closed).
struct roundTripCloserWithCount {
  explicit roundTripCloserWithCount(std::shared_ptr<roundTripCloser> c) : rtc(std::move(c)) {}

  // Closes the client once: the first call's result; later calls return null.
  Error closeOnce();
  // One request is done with the client; the last one closes a dropped client.
  void release();
  // The client was dropped from the cache; closed now when nobody uses it.
  void drop();

  const std::shared_ptr<roundTripCloser> rtc;
  std::atomic<int64_t> useCount{0};
  std::atomic<bool> dropped{false};
  std::atomic<bool> closed{false};
};

class RoundTripper final : public platform::http::RoundTripper {
 public:
  RoundTripper() = default;
  // Close, ignoring its result.
  ~RoundTripper() override;
  RoundTripper(const RoundTripper&) = delete;
  RoundTripper& operator=(const RoundTripper&) = delete;

  // Never ask for gzip.
  bool DisableCompression = false;
  // Given to every client (each uses a copy with its server name and ALPN "h3"). Null: an empty
  // configuration (which verifies certificates against the system's store).
  std::shared_ptr<const platform::tls::Config> TLSClientConfig;
  // Given to every client (each uses a copy). Null: defaultQuicConfig.
  std::shared_ptr<const Config> QuicConfig;
  bool EnableDatagrams = false;
  std::unordered_map<uint64_t, uint64_t> AdditionalSettings;
  // Dials every client; empty: the shared transport (newTransport) dials.
  dialFunc Dial;
  // Response HEADERS payload limit; <= 0: 10 MiB.
  int64_t MaxResponseHeaderBytes = 0;

  // Opens the socket and transport on the first request that needs them (newUDPTransport).
  // Empty: such a request fails with "http3: no QUIC transport".
  newTransportFunc newTransport = newUDPTransport;
  // Replaces newClient (tests).
  newClientFunc newClient;

  // RoundTripOpt without options.
  [[nodiscard]] Result<platform::http::Response> RoundTrip(platform::http::Request& req) override;
  // Checks, in order (each refusal closes the request body first): "http3: nil Request.URL",
  // "http3: unsupported protocol scheme: %s", "http3: no Host in request URL", "http3:
  // invalid http header field name %q", "http3: invalid http header field value %q for key
  // %v", "http3: invalid method %q". Then ErrNoCachedConn (OnlyCachedConn), the transport's
  // and the client's construction errors, and the request's own failure.
  [[nodiscard]] Result<platform::http::Response> RoundTripOpt(platform::http::Request& req,
                                                              http3::RoundTripOpt opt);
  // Closes every cached client (the first failure is returned at once), forgets them, then
  // closes the transport and its socket. The round tripper stays usable: a later request opens
  // a new socket and transport.
  Error Close();

 private:
  struct clientLease;

  // The cached or a new client of authority, with its use count raised; reused: it was cached
  // and had completed its handshake.
  Result<std::shared_ptr<roundTripCloserWithCount>> getClient(const std::string& authority,
                                                              bool onlyCached, bool& reused);
  // Drops entry from the cache if it is still authority's.
  void removeClient(const std::string& authority,
                    const std::shared_ptr<roundTripCloserWithCount>& entry);
  dialFunc makeDialer(std::shared_ptr<quicTransport> tr);

  std::mutex mutex;  // guards clients and transport
  std::unordered_map<std::string, std::shared_ptr<roundTripCloserWithCount>> clients;
  std::shared_ptr<quicTransport> transport;
};

// Whether c cannot be part of a method: above 126 or not a token character.
bool isNotToken(unsigned char c);

}  // namespace quic::http3
