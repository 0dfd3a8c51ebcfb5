#pragma once
// The client's request header: an HTTP request record turned into the HEADERS frame that opens
// a request stream (RFC 9114 section 4.3.1), and the authority key under which clients are kept
// and dialed.
//
// Field lines, in this order: ":authority" (the request's Host, else the URL's host, in its
// ASCII (Punycode) form), ":method", then (not for a plain CONNECT) ":path" and ":scheme",
// ":protocol" for an extended CONNECT, the request's own fields in the header map's order (one
// line per value; names lower-cased), "content-length", "accept-encoding: gzip" when asked for,
// and the default "user-agent: corvane HTTP/3" when the request names none. Host,
// Content-Length and the connection-specific fields (Connection, Proxy-Connection,
// Transfer-Encoding, Upgrade, Keep-Alive) of the header map are never sent as field lines.
//
// Threads: one requestWriter serves every request of a client; its mutex makes each encoding
// atomic, so concurrent requests never mix their field sections.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/qpack/encoder.h"
#include "quic/stream_interfaces.h"

namespace quic::http3 {

// The user agent of requests that name none.
inline constexpr std::string_view defaultUserAgent = "corvane HTTP/3";

class requestWriter {
 public:
  requestWriter() : encoder(headerBuf) {}
  requestWriter(const requestWriter&) = delete;
  requestWriter& operator=(const requestWriter&) = delete;

  // Writes the request's HEADERS frame (header and field section) to str in one write. Errors:
  // writeHeaders's, then the stream's write error.
  [[nodiscard]] Error WriteRequestHeader(SendStream& str, const platform::http::Request& req,
                                         bool gzip);

  // Appends the request's HEADERS frame to out. gzip adds "accept-encoding: gzip". Errors:
  //   - "http3: invalid Host header" (a byte outside letters, digits and !$%&'()*+,-.:;=[]_~);
  //   - the IDNA conversion's error for a non-ASCII host;
  //   - "invalid request :path %q" (a path that is neither "*" nor starts with "/", also
  //     after a leading "scheme://host" is taken off), with " from URL.Opaque = %q" appended
  //     for a URL with an opaque part;
  //   - "invalid HTTP header name %q", "invalid HTTP header value %q for header %q".
  // Nothing is appended on error.
  [[nodiscard]] Error writeHeaders(std::vector<uint8_t>& out, const platform::http::Request& req,
                                   bool gzip);

 private:
  // Fills headerBuf with the field section; contentLength: -1 unknown.
  Error encodeHeaders(const platform::http::Request& req, bool addGzip, int64_t contentLength);

  std::mutex mutex;  // serialises encoding: guards encoder and headerBuf
  std::vector<uint8_t> headerBuf;
  platform::qpack::Encoder encoder;  // writes into headerBuf
};

std::unique_ptr<requestWriter> newRequestWriter();

// The key of an authority: "host:port", the port defaulting to 443 ("80" for scheme http), the
// host in its ASCII form (kept as it is when IDNA refuses it), an IPv6 host in brackets
// ("::1" -> "[::1]:443").
std::string authorityAddr(std::string_view scheme, std::string_view authority);

}  // namespace quic::http3
