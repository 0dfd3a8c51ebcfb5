// The request path of the HTTP/3 client: one request stream per request.
//
// A request's failure comes back as an error together with what it costs the peer: a reset of
// the stream's send side, or the connection's close, each with its HTTP/3 code:
//   request header cannot be written          H3_INTERNAL_ERROR      stream
//   response frame cannot be read             H3_FRAME_ERROR         stream
//   first response frame is not HEADERS       H3_FRAME_UNEXPECTED    connection
//   HEADERS payload above the limit           H3_FRAME_ERROR         stream
//   field section cut short                   H3_REQUEST_INCOMPLETE  stream
//   QPACK decoding failure                    H3_GENERAL_PROTOCOL_ERROR connection (its text)
//   response fields break the rules           H3_MESSAGE_ERROR       stream
// Later, while the body is read: a frame that has no place in a body closes the connection
// (H3_FRAME_UNEXPECTED; a stream that ends inside a frame H3_FRAME_ERROR), a body longer or
// shorter than its Content-Length resets the stream both ways (H3_MESSAGE_ERROR), and the
// request context's end resets it both ways (H3_REQUEST_CANCELLED).
//
// Interim responses (1xx) are read past: the response is the first one with a final status.

#include <charconv>
#include <optional>

#include "http3/client.h"
#include "http3/client_response.h"
#include "http3/frames.h"
#include "platform/task/signal.h"

namespace quic::http3 {

struct client::requestError {
  Error err;
  std::optional<ErrCode> streamErr;  // reset the stream's send side with this code
  std::optional<ErrCode> connErr;    // close the connection with this code and err's text
};

namespace {

// The request body as sendRequestBody reads it: a read error resets the stream's send side.
class cancelingReader {
 public:
  cancelingReader(platform::http::Reader& r, Stream& str) : r(r), str(str) {}
  IOResult Read(std::span<uint8_t> p) {
    IOResult res = r.Read(p);
    if (res.err && res.err != ErrEOF) str.CancelWrite(ErrCodeRequestCanceled);
    return res;
  }

 private:
  platform::http::Reader& r;
  Stream& str;
};

constexpr size_t bodyCopyBufferSize = 8192;

}  // namespace

Error sendRequestBody(Stream& str, platform::http::ReadCloser& body, int64_t contentLength) {
  struct closer {
    platform::http::ReadCloser& b;
    ~closer() { (void)b.Close(); }
  } closeBody{body};
  cancelingReader r(body, str);
  std::vector<uint8_t> buf(bodyCopyBufferSize);

  // Copies until the body ends or limit bytes went out; the count and the first error (the
  // body's, or the write's), ErrEOF excluded.
  auto copy = [&](int64_t limit, int64_t& n) -> Error {
    while (limit < 0 || n < limit) {
      size_t want = buf.size();
      if (limit >= 0) want = size_t(std::min<int64_t>(int64_t(want), limit - n));
      IOResult res = r.Read(std::span(buf).first(want));
      if (res.n > 0) {
        IOResult w = str.Write(std::span(buf).first(res.n));
        n += int64_t(w.n);
        // After a read error the stream is reset already: the read error is the cause.
        if (w.err) return res.err && res.err != ErrEOF ? res.err : w.err;
      }
      if (res.err == ErrEOF) return nullptr;
      if (res.err) return res.err;
    }
    return nullptr;
  };

  int64_t sent = 0;
  if (contentLength < 0) return copy(-1, sent);
  if (Error err = copy(contentLength, sent)) return err;
  // The rest of the body is counted, not sent: the declared length is all the peer expects.
  int64_t extra = 0;
  Error drainErr;
  for (;;) {
    IOResult res = r.Read(buf);
    extra += int64_t(res.n);
    if (res.err) {
      if (res.err != ErrEOF) drainErr = res.err;
      break;
    }
  }
  if (!drainErr && sent + extra != contentLength) {
    // Too long or too short: the peer must not take what arrived for the whole request.
    str.CancelWrite(ErrCodeRequestCanceled);
    return Errorf("http: ContentLength={} with Body length {}", contentLength, sent + extra);
  }
  return drainErr;
}

Result<platform::http::Response> client::RoundTripOpt(platform::http::Request& req,
                                                      http3::RoundTripOpt opt) {
  const std::string host = req.URL ? req.URL->Host : std::string();
  if (authorityAddr("https", host) != hostname) {
    return Errorf(
        "http3 client BUG: RoundTripOpt called for the wrong client (expected {}, got {})",
        hostname, req.Host);
  }
  const platform::task::Context ctx = req.Context;
  std::call_once(dialOnce, [&] { handshakeErr = dial(ctx); });
  if (handshakeErr) return handshakeErr;
  std::shared_ptr<EarlyConnection> c = connection();

  if (req.Method == MethodGet0RTT) {
    req.Method = "GET";
  } else {
    // Wait for the handshake, or the request's end, whichever comes first.
    platform::task::Context hc = c->HandshakeComplete();
    if (!hc.Err()) {
      platform::task::Signal ready;
      auto onHandshake = hc.OnCancel([&ready] { ready.Close(); });
      auto onRequestEnd = ctx.OnCancel([&ready] { ready.Close(); });
      ready.Wait();
    }
    if (!hc.Err()) return ctx.Err();
  }

  auto str = c->OpenStreamSync(ctx);
  if (!str.ok()) return str.error();

  auto reqDone = std::make_unique<requestWatcher>(ctx, *str);
  platform::http::Response rsp;
  requestError rerr = doRequest(req, c, *str, opt, reqDone, rsp);
  if (rerr.err) {
    reqDone.reset();  // the request is over for the watcher
    if (rerr.streamErr) (*str)->CancelWrite(*rerr.streamErr);
    if (rerr.connErr) (void)c->CloseWithError(*rerr.connErr, rerr.err.message());
    return rerr.err;
  }
  // Without DontCloseRequestStream the response body owns the watcher now.
  reqDone.reset();
  return rsp;
}

client::requestError client::doRequest(platform::http::Request& req,
                                       const std::shared_ptr<EarlyConnection>& c,
                                       const std::shared_ptr<quic::Stream>& str,
                                       http3::RoundTripOpt opt,
                                       std::unique_ptr<requestWatcher>& reqDone,
                                       platform::http::Response& rsp) {
  const bool requestGzip = !opts.DisableCompression && req.Method != "HEAD" &&
                           req.Header.Get("Accept-Encoding").empty() &&
                           req.Header.Get("Range").empty();
  if (Error err = requestWriter_->WriteRequestHeader(*str, req, requestGzip)) {
    return {err, ErrCodeInternalError, {}};
  }
  if (!req.Body && !opt.DontCloseRequestStream) (void)str->Close();

  std::weak_ptr<EarlyConnection> weak = c;
  auto hstr = newStream(str, [weak](ErrCode code) {
    if (auto conn = weak.lock()) (void)conn->CloseWithError(code, "");
  });
  if (req.Body) {
    startBodyTask(hstr, req.Body, req.ContentLength > 0 ? req.ContentLength : -1,
                  opt.DontCloseRequestStream);
  }

  const uint64_t maxHeaderBytes =
      uint64_t(opts.MaxHeaderBytes > 0 ? opts.MaxHeaderBytes : defaultMaxResponseHeaderBytes);
  std::vector<uint8_t> section;
  for (;;) {
    auto f = parseNextFrame(*str);
    if (!f.ok()) return {f.error(), ErrCodeFrameError, {}};
    const auto* hf = std::get_if<headersFrame>(&*f);
    if (hf == nullptr) {
      return {NewError("expected first frame to be a HEADERS frame"), {}, ErrCodeFrameUnexpected};
    }
    if (hf->Length > maxHeaderBytes) {
      return {Errorf("HEADERS frame too large: {} bytes (max: {})", hf->Length, maxHeaderBytes),
              ErrCodeFrameError,
              {}};
    }
    section.resize(size_t(hf->Length));
    if (IOResult r = readFull(*str, section); r.err) {
      return {r.err == ErrEOF ? ErrUnexpectedEOF : r.err, ErrCodeRequestIncomplete, {}};
    }
    auto fields = decoder.DecodeFull(section);
    if (!fields.ok()) return {fields.error(), {}, ErrCodeGeneralProtocolError};
    auto parsed = responseFromHeaders(*fields);
    if (!parsed.ok()) return {parsed.error(), ErrCodeMessageError, {}};
    rsp = std::move(*parsed);
    // An interim response announces the final one, which follows on the same stream.
    if (rsp.StatusCode >= 100 && rsp.StatusCode < 200) continue;
    break;
  }

  rsp.TLS = std::make_shared<const platform::tls::ConnectionState>(c->ConnectionState().TLS);
  rsp.Request = &req;

  // Responses to HEAD, and 204 and 304, have no content whatever their Content-Length says
  // (RFC 9110 sections 9.3.2, 15.3.5, 15.4.5): their length describes another response.
  const bool mayHaveContent =
      req.Method != "HEAD" && rsp.StatusCode != 204 && rsp.StatusCode != 304;
  std::shared_ptr<Stream> bodyStream = hstr;
  if (mayHaveContent && rsp.Header.Has("Content-Length") && rsp.ContentLength >= 0) {
    bodyStream = newLengthLimitedStream(hstr, rsp.ContentLength);
  }
  auto hbody = std::make_shared<hijackableBody>(
      std::move(bodyStream), opt.DontCloseRequestStream ? nullptr : std::move(reqDone));

  const bool isInformational = rsp.StatusCode >= 100 && rsp.StatusCode < 200;
  const bool connectOK = req.Method == "CONNECT" && rsp.StatusCode >= 200 && rsp.StatusCode < 300;
  if (!rsp.Header.Has("Transfer-Encoding") && !isInformational && rsp.StatusCode != 204 &&
      !connectOK) {
    rsp.ContentLength = -1;
    if (const auto& cl = rsp.Header.Values("Content-Length"); cl.size() == 1) {
      int64_t n = 0;
      const std::string& s = cl.front();
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec == std::errc() && end == s.data() + s.size()) rsp.ContentLength = n;
    }
  }

  if (requestGzip && rsp.Header.Get("Content-Encoding") == "gzip") {
    rsp.Header.Del("Content-Encoding");
    rsp.Header.Del("Content-Length");
    rsp.ContentLength = -1;
    rsp.Body = std::make_shared<gzipReader>(std::move(hbody));
    rsp.Uncompressed = true;
  } else {
    rsp.Body = std::move(hbody);
  }
  return {};
}

}  // namespace quic::http3
