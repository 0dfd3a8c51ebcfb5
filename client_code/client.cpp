/*
 * Runs one named interop test case: runTestcase checks the name, sets up tracing, builds a round
 * tripper and hands it to the function for that case. Downloads go through downloadFile or, for
 * the first step of "follow", through downloadFileAndParseContent; both send the request with
 * fetch and copy the response body into a file. The cases differ mainly in when connections are
 * closed and how they are configured, so the order of configuration changes, fetches and Close
 * calls matters. tlsConf and the key-update interval are shared by the whole process.
 */
#include "client_code/client.h"

#include <cstdlib>
#include <functional>
#include <memory>

#include "client_code/download.h"
#include "internal/handshake/updatable_aead.h"
#include "internal/pellix/cipher_suite.h"
#include "internal/protocol/version.h"
#include "interop/utils/qlog.h"
#include "platform/base/time.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/task/context.h"
#include "platform/task/taskgroup.h"

namespace quic::client_code {

const Error errUnsupported = NewError("exit status 127");

// Null until it is set from outside; runResumptionTest dereferences it, so it must be set before a
// resumption case runs.
std::shared_ptr<const platform::tls::Config> tlsConf;

namespace {

std::string downloadsDir() {
  const char* d = std::getenv("DOWNLOADS");
  return d ? d : "";
}

// Closes a response body on every path out of a scope.
struct bodyCloser {
  std::shared_ptr<platform::http::ReadCloser> body;
  ~bodyCloser() {
    if (body) (void)body->Close();
  }
};

// Holding the request by pointer keeps its address fixed when a fetched is moved out of fetch, and
// declaring it first makes the response be destroyed before it.
struct fetched {
  // The request must outlive its response.
  std::unique_ptr<platform::http::Request> req;
  platform::http::Response rsp;
};

// Builds the request, checks that its target can be stored, and sends it.
Result<fetched> fetch(http3::RoundTripper& rt, const std::string& url, bool use0RTT) {
  auto req =
      platform::http::NewRequest(platform::task::Background(), use0RTT ? "GET_0RTT" : "GET", url);
  if (!req.ok()) return req.error();
  if (downloadsDir().empty()) return NewError("DOWNLOADS is not set");
  if (auto seg = downloadPathSegments(req->URL->Path); !seg.ok()) return seg.error();
  fetched f{std::make_unique<platform::http::Request>(std::move(*req)), {}};
  auto rsp = rt.RoundTrip(*f.req);
  if (!rsp.ok()) return rsp.error();
  f.rsp = std::move(*rsp);
  return f;
}

}  // namespace

sessionCache::sessionCache() : cache(platform::tls::NewLRUClientSessionCache(1)) {}

std::shared_ptr<const platform::tls::ClientSessionState> sessionCache::Get(std::string_view key) {
  return cache->Get(key);
}

void sessionCache::Put(std::string_view key,
                       std::shared_ptr<const platform::tls::ClientSessionState> state) {
  // Noted before the move on the next line, after which state can no longer tell a stored session
  // from a removal.
  const bool stored = state != nullptr;
  cache->Put(key, std::move(state));
  // Called on a connection's thread: never wait for room.
  if (stored) (void)put.TrySend(true);
}

bool sessionCache::waitForPut(std::chrono::nanoseconds wait) {
  return put.ReceiveUntil(platform::base::Now() + wait).ok();
}

bool isKnownTestCase(std::string_view name) {
  // A name added here without a branch of its own in runTestcase becomes a plain parallel
  // download, as "handshake" is.
  for (std::string_view n : {"handshake", "transfer", "retry", "goodput", "optimize", "qlog",
                             "http3", "transportparameter", "chacha20", "follow", "resumption",
                             "zerortt", "multiconnect", "versionnegotiation", "multihandshake"}) {
    if (name == n) return true;
  }
  return false;
}

std::unique_ptr<http3::RoundTripper> newRoundTripper(
    std::shared_ptr<const platform::tls::Config> tls, std::shared_ptr<const Config> config) {
  auto rt = std::make_unique<http3::RoundTripper>();
  rt->TLSClientConfig = std::move(tls);
  rt->QuicConfig = std::move(config);
  return rt;
}

Error runTestcase(std::string_view name, const std::vector<std::string>& urls) {
  if (!isKnownTestCase(name)) return errUnsupported;

  quic::interop::utils::PrepareQLOGDir();
  Config config;
  config.Tracer = quic::interop::utils::NewQLOGConnectionTracer;

  // This case leaves before the key-update interval is changed and before the shared round tripper
  // is built; runMultiHandshakeTest makes one per URL.
  if (name == "multihandshake") return runMultiHandshakeTest(config, urls);

  quic::handshake::KeyUpdateInterval = keyUpdateInterval;
  auto rt = newRoundTripper(tlsConf, std::make_shared<const Config>(config));
  Error err;
  if (name == "follow") {
    err = runFollowTest(*rt, urls, false);
  } else if (name == "resumption" || name == "zerortt") {
    err = runResumptionTest(*rt, urls, name == "zerortt");
  } else if (name == "multiconnect") {
    err = runMultiConnectTest(*rt, urls);
  } else if (name == "versionnegotiation") {
    err = runVersionNegotiationTest(*rt, config, urls);
  } else if (name == "chacha20") {
    // The suite choice stays in force until reset is called, so reset must follow the downloads;
    // downloadFiles waits for all its tasks, which makes that order sure.
    std::function<void()> reset = quic::pellix::SetCipherSuite(chacha20Suite);
    err = downloadFiles(*rt, urls, false);
    reset();
  } else {
    err = downloadFiles(*rt, urls, false);
  }
  (void)rt->Close();
  return err;
}

Error downloadFiles(http3::RoundTripper& rt, const std::vector<std::string>& urls, bool use0RTT) {
  platform::task::TaskGroup g;
  for (const std::string& url : urls) {
    g.Go([&rt, url, use0RTT] { return downloadFile(rt, url, use0RTT); });
  }
  return g.Wait();
}

Error downloadFile(http3::RoundTripper& rt, const std::string& url, bool use0RTT) {
  auto f = fetch(rt, url, use0RTT);
  if (!f.ok()) return f.error();
  bodyCloser closer{f->rsp.Body};
  // Opened only once a response is there, so a failed request leaves a file already stored under
  // this name untouched.
  auto file = createStoredFile(downloadsDir(), f->req->URL->Path);
  if (!file.ok()) return file.error();
  // One buffer per download, reused for every chunk: a 1 GB body costs no more than 256 KiB.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[downloadChunkSize]);
  Error err = writeBody(*f->rsp.Body, *file, {buf.get(), downloadChunkSize});
  // A failed close can mean lost data: it fails the download too.
  Error closeErr = file->Close();
  return err ? err : closeErr;
}

Result<std::string> downloadFileAndParseContent(http3::RoundTripper& rt, const std::string& url,
                                                bool use0RTT) {
  auto f = fetch(rt, url, use0RTT);
  if (!f.ok()) return f.error();
  bodyCloser closer{f->rsp.Body};
  auto file = createStoredFile(downloadsDir(), f->req->URL->Path);
  if (!file.ok()) return file.error();
  // The body is stored whole, chunk by chunk, as any download; only its first
  // maxFollowBodySize bytes are kept as the text to follow, whatever the server sends.
  std::string body;
  bool tooLong = false;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[downloadChunkSize]);
  Error err;
  for (;;) {
    IOResult r = f->rsp.Body->Read({buf.get(), downloadChunkSize});
    if (r.n > 0) {
      // A chunk is kept whole or not at all: with 65000 bytes held, a read of 1000 would make
      // 66000, over 65536, and sets tooLong. The flag stays set, so the text is refused at the end
      // even if a later, smaller chunk still fits.
      if (body.size() + r.n <= maxFollowBodySize) {
        body.append(reinterpret_cast<const char*>(buf.get()), r.n);
      } else {
        tooLong = true;
      }
      if ((err = file->Write({buf.get(), r.n}))) break;
    }
    if (!r.err) continue;
    if (!Is(r.err, ErrEOF)) err = r.err;
    break;
  }
  Error closeErr = file->Close();
  if (err || closeErr) return err ? err : closeErr;
  if (tooLong) return Errorf("the body to follow is longer than {} bytes", maxFollowBodySize);
  return body;
}

Result<std::string> followURL(const std::string& url, std::string_view body) {
  auto u = platform::http::ParseURL(url);
  if (!u.ok()) return u.error();
  u->Path = std::string(body);
  // An escaped form of the old path must not stay beside the new Path, or the two would disagree
  // about the target.
  u->RawPath.clear();
  return u->String();
}

Error runFollowTest(http3::RoundTripper& rt, const std::vector<std::string>& urls, bool use0RTT) {
  if (urls.size() != 1) return NewError("expected exactly 1 URL");
  auto body = downloadFileAndParseContent(rt, urls[0], use0RTT);
  if (!body.ok()) return body.error();
  auto next = followURL(urls[0], *body);
  if (!next.ok()) return next.error();
  return downloadFile(rt, *next, use0RTT);
}

Error runResumptionTest(http3::RoundTripper& rt, const std::vector<std::string>& urls,
                        bool use0RTT) {
  if (urls.size() < 2) return NewError("expected at least 2 URLs");
  auto cache = std::make_shared<sessionCache>();
  {
    auto c = std::make_shared<platform::tls::Config>(*tlsConf);
    c->clientSessionCache = cache;
    tlsConf = c;
  }
  // rt was built with the earlier tlsConf, which lacks this cache; it needs the new one before its
  // first dial.
  rt.TLSClientConfig = tlsConf;
  if (Error err = downloadFiles(rt, {urls[0]}, false)) return err;
  // TLS 1.3 sends tickets after the handshake, so a finished download does not prove that one has
  // come; closing first could lose it.
  if (!cache->waitForPut(ticketWait)) {
    return NewError("expected to receive a session ticket within 10 seconds");
  }
  if (Error err = rt.Close()) return err;
  // After Close the round tripper has to dial again, and that handshake can use the cached
  // session. Of three URLs, the first was fetched alone and the other two go out here together.
  Error err = downloadFiles(rt, {urls.begin() + 1, urls.end()}, use0RTT);
  (void)rt.Close();
  return err;
}

Error runMultiConnectTest(http3::RoundTripper& rt, const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    if (Error err = downloadFile(rt, url, false)) return err;
    // Without this the next URL could reuse the open connection. A failure of either step ends the
    // case with the remaining URLs unfetched.
    if (Error err = rt.Close()) return err;
  }
  return nullptr;
}

Error runVersionNegotiationTest(http3::RoundTripper& rt, const Config& config,
                                const std::vector<std::string>& urls) {
  if (urls.size() != 1) return NewError("expected exactly one URL");
  Config c = config.Clone();
  c.Versions = {protocol::Version2};
  rt.QuicConfig = std::make_shared<const Config>(std::move(c));
  Error err = downloadFile(rt, urls[0], false);
  // The outcome is turned round: a download that works fails the case, and only an error with the
  // expected text passes.
  if (!err) return NewError("expected version negotiation to fail");
  if (err.message().find("no compatible QUIC version found") == std::string::npos) {
    return Errorf("expect version negotiation error, got: {}", err);
  }
  return nullptr;
}

Error runMultiHandshakeTest(const Config& config, const std::vector<std::string>& urls) {
  auto conf = std::make_shared<const Config>(config);
  for (const std::string& url : urls) {
    auto rt = newRoundTripper(tlsConf, conf);
    // The error is looked at only after Close, so a failed download is cleaned up too.
    Error err = downloadFile(*rt, url, false);
    (void)rt->Close();
    if (err) return err;
  }
  return nullptr;
}

}  // namespace quic::client_code
