/*
 * Tests the request constructor together with the status texts, the error values, the path
 * multiplexer and WriteError. The multiplexer and WriteError tests drive handlers through a
 * ResponseRecorder, which copies the header map when the status is written, so they can check what
 * would have been sent.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include "platform/http/errors.h"
#include "platform/http/handler.h"
#include "platform/http/response_recorder.h"
#include "platform/http/status.h"

namespace platform::http {
namespace {

TEST(NewRequest, BuildsAClientRequest) {
  auto r = NewRequest(task::Background(), "", "https://example.com:/a/b?c=d");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Method, "GET");
  EXPECT_EQ(r->Host, "example.com");  // an empty port is dropped
  ASSERT_TRUE(r->URL.has_value());
  EXPECT_EQ(r->URL->Host, "example.com:");
  EXPECT_EQ(r->URL->RequestURI(), "/a/b?c=d");
  EXPECT_EQ(r->Proto, "HTTP/1.1");
  EXPECT_TRUE(r->Header.empty());
  EXPECT_EQ(r->Body, nullptr);
  EXPECT_EQ(r->ContentLength, 0);

  EXPECT_EQ(NewRequest(task::Background(), "GET_0RTT", "https://h/")->Method, "GET_0RTT");
  // The space makes this no token; the message shows the method in quotes.
  EXPECT_EQ(NewRequest(task::Background(), "BAD METHOD", "https://h/").error().message(),
            "http: invalid method \"BAD METHOD\"");
  // The URL parser's error comes through unchanged, without an "http: " prefix.
  EXPECT_EQ(NewRequest(task::Background(), "GET", "https://h/%zz").error().message(),
            "parse \"https://h/%zz\": invalid URL escape \"%zz\"");
}

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(103), "Early Hints");
  EXPECT_EQ(StatusText(206), "Partial Content");
  EXPECT_EQ(StatusText(304), "Not Modified");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(416), "Range Not Satisfiable");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  // Codes without a text give an empty string, not an error; 418 is one of them.
  for (int unknown : {0, 99, 299, 418, 599, 999, -1}) {
    EXPECT_EQ(StatusText(unknown), "") << unknown;
  }
}

TEST(Errors, Texts) {
  EXPECT_EQ(ErrServerClosed.message(), "http: Server closed");
  EXPECT_EQ(ErrBodyNotAllowed.message(),
            "http: request method or response status code does not allow body");
  EXPECT_EQ(ErrContentLength.message(), "http: wrote more than the declared Content-Length");
  HandlerFault f(ErrAbortHandler);
  EXPECT_TRUE(base::Is(f.value(), ErrAbortHandler));
  EXPECT_STREQ(f.what(), "http: abort Handler");
  EXPECT_EQ(LocalAddrContextKey.String(), "http context value local-addr");
}

// The parse result is dereferenced unchecked, so path must be a valid request target.
Request requestFor(std::string_view path) {
  Request r;
  r.Method = "GET";
  r.URL = *ParseRequestURI(path);
  return r;
}

TEST(ServeMux, PicksExactThenLongestSubtree) {
  ServeMux mux;
  std::string hit;
  // The name is captured by value because the returned handler outlives mark's parameter; hit is
  // shared by reference so that the test sees which handler ran.
  auto mark = [&hit](std::string name) {
    return [&hit, name](ResponseWriter&, Request&) { hit = name; };
  };
  mux.HandleFunc("/", mark("root"));
  mux.HandleFunc("/static/", mark("static"));
  mux.HandleFunc("/static/deep/", mark("deep"));
  mux.HandleFunc("/exact", mark("exact"));
  // A pattern ending in "/" covers its subtree, and the longest one wins: "/static/deep/b" fits
  // three patterns and goes to "deep". "/static" lacks the slash and falls to "root". "/exact"
  // matches that path alone.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "root"},          {"/x/y", "root"},        {"/static", "root"},
      {"/static/", "static"}, {"/static/a", "static"}, {"/static/deep/b", "deep"},
      {"/exact", "exact"},    {"/exact/", "root"},     {"/exactly", "root"},
  };
  for (const auto& [path, want] : cases) {
    // Cleared so that a request reaching no handler cannot pass on the previous case's name.
    hit.clear();
    ResponseRecorder w;
    Request r = requestFor(path);
    mux.ServeHTTP(w, r);
    EXPECT_EQ(hit, want) << path;
  }

  ServeMux empty;
  ResponseRecorder w;
  Request r = requestFor("/anything");
  empty.ServeHTTP(w, r);
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(w.Body, "404 page not found\n");
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Sent.Get("X-Content-Type-Options"), "nosniff");
}

TEST(ServeMux, DefaultMuxIsOneProcessWideMux) {
  EXPECT_EQ(&DefaultServeMux(), &DefaultServeMux());
  bool called = false;
  // Registers through the free function and serves through DefaultServeMux, which shows that both
  // use the same mux.
  HandleFunc("/default-mux-test", [&](ResponseWriter&, Request&) { called = true; });
  ResponseRecorder w;
  Request r = requestFor("/default-mux-test");
  DefaultServeMux().ServeHTTP(w, r);
  EXPECT_TRUE(called);
}

TEST(WriteError, ReplacesLengthAndType) {
  ResponseRecorder w;
  // A length of 99 would be wrong for the 5-byte body "boom\n". Checking Sent rather than Header()
  // shows that the fields were changed before the status went out.
  w.Header().Set("Content-Length", "99");
  w.Header().Set("Content-Type", "image/png");
  WriteError(w, "boom", 500);
  EXPECT_EQ(w.Code, 500);
  EXPECT_FALSE(w.Sent.Has("Content-Length"));
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Body, "boom\n");
}

}  // namespace
}  // namespace platform::http
