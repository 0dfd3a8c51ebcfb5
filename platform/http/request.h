#pragma once
// The request and response records, shared by the server (which builds requests from received
// header fields and hands them to a handler) and the client (which sends requests through a
// round tripper and gets responses back).
//
// Records are plain values; bodies are shared handles, so copying a record shares its body.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/header.h"
#include "platform/http/io.h"
#include "platform/http/url.h"
#include "platform/task/context.h"

namespace platform::tls {
struct ConnectionState;
}  // namespace platform::tls

namespace platform::http {

struct Request {
  // "GET", "HEAD", ...; for a client request "" means GET.
  std::string Method;
  // The target: on the server the parsed request URI; on the client the URL to fetch. A
  // client request without one is refused by the round tripper.
  std::optional<http::URL> URL;
  // "HTTP/3.0" on a served request; a client request's protocol text only matters for
  // extended CONNECT, where it names the protocol.
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  http::Header Header;
  // Null: no body. The server closes a request's body after the handler; the client's
  // transport closes a request body once it is sent or the request fails.
  std::shared_ptr<ReadCloser> Body;
  // Bytes of Body: -1 unknown; 0 with a body also means unknown on a client request.
  int64_t ContentLength = 0;
  // The server's name (:authority); on the client it overrides the URL's host when set.
  std::string Host;
  // Server: the text of the peer's address.
  std::string RemoteAddr;
  // Server: the request target as received (:path, or :authority for CONNECT).
  std::string RequestURI;
  // The connection's TLS state, null when not over TLS.
  std::shared_ptr<const platform::tls::ConnectionState> TLS;
  // Server: carries the serving server and the local address, cancelled when the stream ends.
  // Client: cancelling it abandons the request.
  platform::task::Context Context;
};

// A client request for method (empty: "GET") and url, with the given context, no body and an
// empty header map; Host is the URL's host without an empty port. Fails with
// "http: invalid method %q" for a method that is not a token, or with the URL parser's error.
base::Result<Request> NewRequest(platform::task::Context ctx, std::string_view method,
                                 std::string_view url);

struct Response {
  std::string Status;  // "200 OK": the code, a space and the reason phrase (may be empty)
  int StatusCode = 0;
  std::string Proto;  // "HTTP/3.0"
  int ProtoMajor = 0;
  int ProtoMinor = 0;
  http::Header Header;
  // Never null for a response a round tripper returns; the caller reads it and closes it.
  std::shared_ptr<ReadCloser> Body;
  // -1 unknown.
  int64_t ContentLength = 0;
  // The body was decompressed by the transport (Content-Encoding and Content-Length were
  // removed).
  bool Uncompressed = false;
  // The request this answers: the caller's record, which must outlive the response.
  http::Request* Request = nullptr;
  std::shared_ptr<const platform::tls::ConnectionState> TLS;
};

// Sends one request and gives its response (whose Body the caller must close), or fails. Safe
// for concurrent use by any number of tasks. The request may be changed (its method, by a
// transport that understands a method alias).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  [[nodiscard]] virtual base::Result<Response> RoundTrip(http::Request& req) = 0;
};

// The context key under which a server puts the local address of the connection that carried
// a request: a platform::net::Addr.
struct contextKey {
  std::string name;
  std::string String() const { return "http context value " + name; }
};
extern const contextKey LocalAddrContextKey;  // name "local-addr"

}  // namespace platform::http
