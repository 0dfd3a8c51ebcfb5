/*
 * Writes plain-text error responses and routes requests to handlers by URL path. Registration
 * appends to a list under the exclusive lock; ServeHTTP looks the path up through HandlerFor under
 * the shared lock and runs the handler after that lock is released. The free Handle and HandleFunc
 * forward to one process-wide ServeMux.
 */
#include "platform/http/handler.h"

#include <mutex>

#include "platform/base/error.h"
#include "platform/http/status.h"

namespace platform::http {

void WriteError(ResponseWriter& w, std::string_view text, int code) {
  http::Header& h = w.Header();
  // A Content-Length set for the intended body would not fit this one. All header changes come
  // before WriteHeader, after which they have no effect.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  // A failed write leaves nothing to do: the stream is gone.
  (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", StatusNotFound); }

void ServeMux::Handle(std::string pattern, std::shared_ptr<Handler> handler) {
  if (pattern.empty() || pattern[0] != '/') base::fatal("http: invalid pattern \"{}\"", pattern);
  if (!handler) base::fatal("http: nil handler for \"{}\"", pattern);
  std::unique_lock lock(mu_);
  for (const entry& e : entries_) {
    if (e.pattern == pattern) base::fatal("http: multiple registrations for {}", pattern);
  }
  entries_.push_back({std::move(pattern), std::move(handler)});
}

void ServeMux::HandleFunc(std::string pattern, HandlerFunc::Func f) {
  Handle(std::move(pattern), std::make_shared<HandlerFunc>(std::move(f)));
}

std::shared_ptr<Handler> ServeMux::HandlerFor(std::string_view path) const {
  std::shared_lock lock(mu_);
  const entry* best = nullptr;
  for (const entry& e : entries_) {
    if (e.pattern.back() != '/') {
      if (e.pattern == path) return e.handler;
      continue;
    }
    // With "/" and "/static/" registered, "/static/a" matches both and the longer pattern wins,
    // while "/static" matches only "/".
    if (path.starts_with(e.pattern) && (!best || e.pattern.size() > best->pattern.size())) {
      best = &e;
    }
  }
  if (best) return best->handler;
  static const auto* notFound =
      new std::shared_ptr<Handler>(std::make_shared<HandlerFunc>(NotFound));
  return *notFound;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  // A request without a URL looks up "", which no pattern matches since each starts with "/", so
  // it gets the 404.
  std::shared_ptr<Handler> h = HandlerFor(r.URL ? std::string_view(r.URL->Path) : "");
  h->ServeHTTP(w, r);
}

ServeMux& DefaultServeMux() {
  static auto* mux = new ServeMux();
  return *mux;
}

void Handle(std::string pattern, std::shared_ptr<Handler> handler) {
  DefaultServeMux().Handle(std::move(pattern), std::move(handler));
}

void HandleFunc(std::string pattern, HandlerFunc::Func f) {
  DefaultServeMux().HandleFunc(std::move(pattern), std::move(f));
}

}  // namespace platform::http
