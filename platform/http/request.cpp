/*
 * Builds client requests: the method is checked before the URL is parsed, and either failure
 * returns without a request.
 */
#include "platform/http/request.h"

#include "platform/http/quote.h"

namespace platform::http {

const contextKey LocalAddrContextKey{"local-addr"};

base::Result<Request> NewRequest(platform::task::Context ctx, std::string_view method,
                                 std::string_view url) {
  if (method.empty()) method = "GET";
  if (!ValidHeaderFieldName(method)) {
    return base::Errorf("http: invalid method {}", Quote(method));
  }
  auto u = ParseURL(url);
  if (!u.ok()) return u.error();
  Request r;
  r.Method.assign(method);
  r.Host = u->Host;
  // "host:" names the same server as "host".
  if (!r.Host.empty() && r.Host.back() == ':') r.Host.pop_back();
  // The move comes after Host is copied from u, because it may leave u's strings empty.
  r.URL = std::move(*u);
  r.Context = std::move(ctx);
  return r;
}

}  // namespace platform::http
