#include "http3/server_conn.h"

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <string>

#include "http3/headers.h"
#include "http3/response_writer.h"
#include "internal/qerr/errors.h"
#include "platform/http/errors.h"
#include "platform/http/request.h"
#include "platform/qpack/field.h"
#include "platform/tls/quic.h"
#include "quicvarint/varint.h"

namespace quic::http3 {

namespace http = platform::http;

namespace {

enum class step : uint8_t {
  done,    // what was asked for is in
  wait,    // nothing more now: the short read re-armed the stream's notification
  failed,  // the read failed (err)
};

// Fills dst[have:] without waiting.
step tryFill(ReceiveStream& s, std::span<uint8_t> dst, size_t& have, Error& err) {
  while (have < dst.size()) {
    const size_t want = dst.size() - have;
    IOResult r = s.TryRead(dst.subspan(have));
    have += r.n;
    // An error that comes with the last bytes is the next read's (streams repeat it).
    if (have == dst.size()) return step::done;
    if (r.err) {
      err = r.err;
      return step::failed;
    }
    if (r.n < want) return step::wait;
  }
  return step::done;
}

// Reads and drops left bytes without waiting.
step trySkip(ReceiveStream& s, uint64_t& left, Error& err) {
  std::array<uint8_t, 1024> scratch;
  while (left > 0) {
    const size_t want = size_t(std::min<uint64_t>(left, scratch.size()));
    size_t have = 0;
    const step st = tryFill(s, std::span(scratch).first(want), have, err);
    left -= have;
    if (st != step::done) return st;
  }
  return step::done;
}

// A varint read byte by byte over as many notifications as it takes.
class varintState {
 public:
  step read(ReceiveStream& s, Error& err) {
    if (need == 0) {
      if (const step st = tryFill(s, std::span(b).first(1), have, err); st != step::done) {
        return st;
      }
      need = size_t(1) << (b[0] >> 6);
    }
    return tryFill(s, std::span(b).first(need), have, err);
  }
  uint64_t value() const {
    uint64_t v = b[0] & 0x3f;
    for (size_t i = 1; i < need; i++)
      v = v << 8 | b[i];
    return v;
  }
  // Some of it was read.
  bool started() const { return have > 0; }
  void reset() { have = need = 0; }

 private:
  std::array<uint8_t, 8> b{};
  size_t have = 0;
  size_t need = 0;  // 0 until the first byte is in
};

// The end of a stream inside a frame is a truncated frame, not a normal end.
Error truncated(Error err) { return err == ErrEOF ? errTruncatedFrame : err; }

// The next frame of a stream that is not read past, read without waiting over as many
// notifications as it takes, as parseNextFrame reads it: DATA and HEADERS give their header
// (the payload stays in the stream), SETTINGS its header and whole payload; every other type is
// read past, its payload dropped.
class frameReader {
 public:
  // With step::done: the frame.
  uint64_t type = 0;
  uint64_t length = 0;
  std::vector<uint8_t> settings;  // a SETTINGS frame's payload

  // The failure was in reading a frame type (where a stream hook is offered it).
  bool failedInType() const { return ph == phase::type; }

  // onType(t) is called for each type above 0xd once it is read; false stops the reader
  // (stopped), true goes on. Failures: ErrEOF (the stream ended where a frame could start),
  // errTruncatedFrame (it ended inside one), "unexpected size for SETTINGS frame: %d", the
  // stream's read errors.
  enum class result : uint8_t { done, wait, failed, stopped };
  template <class F>
  result read(ReceiveStream& s, Error& err, F&& onType) {
    for (;;) {
      switch (ph) {
        case phase::type: {
          const step st = typeV.read(s, err);
          if (st != step::done) {
            if (st == step::failed && typeV.started()) err = truncated(err);
            return st == step::wait ? result::wait : result::failed;
          }
          type = typeV.value();
          ph = phase::length;
          if (type > 0xd && !onType(type)) return result::stopped;
          break;
        }
        case phase::length: {
          const step st = lengthV.read(s, err);
          if (st != step::done) return fromStep(st, err);
          length = lengthV.value();
          switch (type) {
            case 0x0:
            case 0x1:
              return result::done;
            case 0x4:
              if (length > maxSettingsFrameLen) {
                err = Errorf("unexpected size for SETTINGS frame: {}", length);
                return result::failed;
              }
              settings.resize(size_t(length));
              have = 0;
              ph = phase::settings;
              break;
            default:
              skipLeft = length;
              ph = phase::skip;
          }
          break;
        }
        case phase::skip: {
          const step st = trySkip(s, skipLeft, err);
          if (st != step::done) return fromStep(st, err);
          typeV.reset();
          lengthV.reset();
          ph = phase::type;
          break;
        }
        case phase::settings: {
          const step st = tryFill(s, settings, have, err);
          if (st != step::done) return fromStep(st, err);
          return result::done;
        }
      }
    }
  }

 private:
  enum class phase : uint8_t { type, length, skip, settings };

  static result fromStep(step st, Error& err) {
    if (st == step::wait) return result::wait;
    err = truncated(err);
    return result::failed;
  }

  phase ph = phase::type;
  varintState typeV;
  varintState lengthV;
  uint64_t skipLeft = 0;
  size_t have = 0;  // bytes of settings in
};

const Error errFirstFrameNotHeaders = NewError("expected first frame to be a HEADERS frame");

// A request stream until its first frame is in (see the file comment of server_conn.h): the
// frame types that are read past, then a HEADERS frame and its field section, which then go to
// a handler thread.
class requestReader : public std::enable_shared_from_this<requestReader> {
 public:
  requestReader(std::shared_ptr<connHandler> ch, std::shared_ptr<quic::Stream> str)
      : ch(std::move(ch)), str(std::move(str)) {}

  void start() {
    listen();
    notify();
  }

 private:
  void listen() {
    str->SetReadReadyCallback([self = shared_from_this()] {
      auto keep = self;  // the stream may drop the callback while it runs
      keep->notify();
    });
  }
  void notify() {
    runner.run([this] {
      if (!finished) advance();
    });
  }

  // Offers the stream to the hook. Our callback is removed first, so that a hook that takes the
  // stream over finds it to itself; it comes back when the hook leaves the stream to us.
  frameHookResult offer(FrameType t, Error err) {
    str->SetReadReadyCallback(nullptr);
    frameHookResult h = ch->core->streamHijacker(t, ch->conn, str, std::move(err));
    if (!h.Err && !h.Hijacked) listen();
    return h;
  }

  // Ends the reader with the request's outcome.
  void fail(requestError re) {
    finished = true;
    if (re.err != errHijacked) str->SetReadReadyCallback(nullptr);
    finishRequest(*ch, *str, re);
  }
  // Ends the reader with the hook's answer, or with re when the hook left the stream to us.
  void failWithHook(const frameHookResult& h, requestError re) {
    if (h.Err) return fail({h.Err, ErrCodeRequestIncomplete});
    if (h.Hijacked) return fail({errHijacked});
    fail(std::move(re));
  }

  void advance() {
    Error err;
    if (!inSection) {
      frameHookResult hook;
      const auto r = frames.read(*str, err, [&](uint64_t t) {
        if (!ch->core->streamHijacker) return true;
        hook = offer(t, nullptr);
        return !hook.Err && !hook.Hijacked;
      });
      switch (r) {
        case frameReader::result::wait:
          return;
        case frameReader::result::stopped:
          return failWithHook(hook, {});
        case frameReader::result::failed:
          if (frames.failedInType() && ch->core->streamHijacker) {
            return failWithHook(offer(0, err), {err, ErrCodeRequestIncomplete});
          }
          return fail({err, ErrCodeRequestIncomplete});
        case frameReader::result::done:
          break;
      }
      if (frames.type == 0x4) {
        if (auto s = parseSettingsPayload(frames.settings); !s.ok()) {
          return fail({s.error(), ErrCodeRequestIncomplete});
        }
      }
      if (frames.type != 0x1) return fail({errFirstFrameNotHeaders, 0, ErrCodeFrameUnexpected});
      const int64_t limit = ch->core->maxHeaderBytes;
      if (frames.length > uint64_t(limit)) {
        return fail({Errorf("HEADERS frame too large: {} bytes (max: {})", frames.length, limit),
                     ErrCodeFrameError});
      }
      inSection = true;
    }
    // The section grows as it arrives: a peer that announces a large frame and sends nothing
    // costs nothing.
    const size_t sectionLen = size_t(frames.length);
    while (have < sectionLen) {
      if (have == section.size()) {
        section.resize(std::min(sectionLen, std::max<size_t>(4096, 2 * have)));
      }
      const step st = tryFill(*str, section, have, err);
      if (st == step::wait) return;
      if (st == step::failed) return fail({truncated(err), ErrCodeRequestIncomplete});
    }
    finished = true;
    str->SetReadReadyCallback(nullptr);
    dispatch();
  }

  // The request goes to a handler thread. Once the server stopped, it is dropped: the
  // listeners' close has closed the connection.
  void dispatch() {
    (void)ch->core->workers.Go([ch = ch, str = str, section = std::move(section)]() mutable {
      const requestError re = handleRequest(*ch, str, std::move(section));
      finishRequest(*ch, *str, re);
    });
  }

  const std::shared_ptr<connHandler> ch;
  const std::shared_ptr<quic::Stream> str;
  serialRunner runner;
  // Touched only within runner's rounds.
  bool finished = false;
  frameReader frames;
  bool inSection = false;  // the HEADERS frame's header is in
  std::vector<uint8_t> section;
  size_t have = 0;  // bytes of section in
};

// A unidirectional stream of the peer: its type, and for the control stream its first frame.
class uniStreamReader : public std::enable_shared_from_this<uniStreamReader> {
 public:
  uniStreamReader(std::shared_ptr<connHandler> ch, std::shared_ptr<quic::ReceiveStream> str)
      : ch(std::move(ch)), str(std::move(str)) {}

  void start() {
    str->SetReadReadyCallback([self = shared_from_this()] {
      auto keep = self;
      keep->notify();
    });
    notify();
  }

 private:
  void notify() {
    runner.run([this] {
      if (!finished) advance();
    });
  }

  // Ends the reader; nothing further is read from the stream.
  void stop() {
    finished = true;
    str->SetReadReadyCallback(nullptr);
  }
  void closeConn(ErrCode code, std::string reason = {}) {
    stop();
    (void)ch->conn->CloseWithError(code, std::move(reason));
  }
  // Offers the stream to the hook (our callback removed first); true: taken.
  bool offer(StreamType t, Error err) {
    if (!ch->core->uniStreamHijacker) return false;
    finished = true;
    str->SetReadReadyCallback(nullptr);
    return ch->core->uniStreamHijacker(t, ch->conn, str, std::move(err));
  }

  void advance() {
    Error err;
    if (!control) {
      const step st = streamTypeV.read(*str, err);
      if (st == step::wait) return;
      if (st == step::failed) {
        if (offer(0, err)) return;
        ch->core->logger.Debugf("reading stream type on stream {} failed: {}", str->StreamID(),
                                err);
        return stop();
      }
      switch (const StreamType t = streamTypeV.value()) {
        case streamTypeControlStream:
          // RFC 9114 section 6.2.1: only one control stream per peer.
          if (ch->sawControlStream.exchange(true)) return closeConn(ErrCodeStreamCreationError);
          control = true;
          break;
        case streamTypePushStream:
          return closeConn(ErrCodeStreamCreationError);
        case streamTypeQPACKEncoderStream:
        case streamTypeQPACKDecoderStream:
          return stop();  // left open and unread: we announce no dynamic table
        default:
          if (offer(t, nullptr)) return;
          stop();
          str->CancelRead(ErrCodeStreamCreationError);
          return;
      }
    }
    // The control stream's first frame must be SETTINGS.
    const auto r = frames.read(*str, err, [](uint64_t) { return true; });
    if (r == frameReader::result::wait) return;
    if (r != frameReader::result::done) return closeConn(ErrCodeFrameError);
    if (frames.type != 0x4) return closeConn(ErrCodeMissingSettings);
    auto s = parseSettingsPayload(frames.settings);
    if (!s.ok()) return closeConn(ErrCodeFrameError);
    if (s->Datagram && ch->core->enableDatagrams &&
        !ch->conn->ConnectionState().SupportsDatagrams) {
      return closeConn(ErrCodeSettingsError, "missing QUIC Datagram support");
    }
    stop();  // nothing further is read from the control stream
  }

  const std::shared_ptr<connHandler> ch;
  const std::shared_ptr<quic::ReceiveStream> str;
  serialRunner runner;
  // Touched only within runner's rounds.
  bool finished = false;
  varintState streamTypeV;
  bool control = false;  // a control stream: its first frame is being read
  frameReader frames;
};

// The body of a served request, as the HTTP layer reads and closes it.
class requestBody final : public http::ReadCloser {
 public:
  explicit requestBody(std::unique_ptr<body> b) : b(std::move(b)) {}
  IOResult Read(std::span<uint8_t> p) override { return b->Read(p); }
  Error Close() override { return b->Close(); }

 private:
  const std::unique_ptr<body> b;
};

// The stack of the calling thread, at most 65536 bytes of text.
std::string stackTrace() {
  std::array<void*, 64> frames;
  const int n = backtrace(frames.data(), int(frames.size()));
  std::string out;
  if (char** syms = backtrace_symbols(frames.data(), n)) {
    for (int i = 0; i < n && out.size() < 65536; i++) {
      out += syms[i];
      out += '\n';
    }
    std::free(syms);  // NOLINT: backtrace_symbols allocates with malloc
  }
  if (out.size() > 65536) out.resize(65536);
  return out;
}

}  // namespace

// The server's per-connection and per-request state, shared by loop threads and handler
// threads. Mutable state lives in the readers (serialised by their runners) and in the
// atomics; everything else is fixed at construction.
connHandler::connHandler(std::shared_ptr<serverCore> core,
                         std::shared_ptr<quic::EarlyConnection> conn)
    : core(std::move(core)),
      conn(std::move(conn)),
      onFrameError([c = std::weak_ptr<quic::EarlyConnection>(this->conn)](ErrCode code) {
        if (auto cn = c.lock()) (void)cn->CloseWithError(code, "");
      }) {}

Error connHandler::start() {
  auto s = conn->OpenUniStream();
  if (!s.ok()) return Wrap(s.error(), "opening the control stream failed");
  controlStr = *s;
  // A few bytes, which the stream buffers at once; a failure shows in the connection's end.
  (void)controlStr->Write(core->controlStream);

  auto self = shared_from_this();
  conn->SetAcceptUniStreamReadyCallback([self] {
    auto keep = self;
    keep->acceptUniStreams();
  });
  conn->SetAcceptStreamReadyCallback([self] {
    auto keep = self;
    keep->acceptStreams();
  });
  // Streams that arrived before the callbacks.
  acceptUniStreams();
  acceptStreams();
  return nullptr;
}

void connHandler::acceptStreams() {
  // The loop thread's calls and the first one, from the listener's thread, may meet: one round
  // accepts at a time, and no lock is held while streams are set up (which may close the
  // connection).
  streamsRunner.run([this] {
    while (!streamsEnded) {
      auto r = conn->TryAcceptStream();
      if (!r.ok()) {
        streamsEnded = true;
        const auto* ae = As<qerr::ApplicationError>(r.error());
        if (!(ae && ae->ErrorCode == ErrCodeNoError)) {
          core->logger.Debugf("accepting stream failed: {}", r.error());
        }
        return;
      }
      if (!*r) return;
      std::make_shared<requestReader>(shared_from_this(), std::move(*r))->start();
    }
  });
}

void connHandler::acceptUniStreams() {
  uniStreamsRunner.run([this] {
    while (!uniStreamsEnded) {
      auto r = conn->TryAcceptUniStream();
      if (!r.ok()) {
        uniStreamsEnded = true;
        core->logger.Debugf("accepting unidirectional stream failed: {}", r.error());
        return;
      }
      if (!*r) return;
      std::make_shared<uniStreamReader>(shared_from_this(), std::move(*r))->start();
    }
  });
}

requestError handleRequest(connHandler& ch, const std::shared_ptr<quic::Stream>& str,
                           std::vector<uint8_t> section) {
  serverCore& core = *ch.core;
  // An empty field section (no bytes at all) decodes to no field lines.
  std::vector<platform::qpack::HeaderField> fields;
  if (!section.empty()) {
    if (Error err = ch.decoder.DecodeFull(section, fields)) {
      return {err, 0, ErrCodeGeneralProtocolError};
    }
  }
  auto parsed = requestFromHeaders(fields);
  if (!parsed.ok()) return {parsed.error(), ErrCodeMessageError};
  http::Request& req = *parsed;

  req.TLS = std::make_shared<const platform::tls::ConnectionState>(ch.conn->ConnectionState().TLS);
  req.RemoteAddr = ch.conn->RemoteAddr().String();
  auto framed = newStream(str, ch.onFrameError);
  std::shared_ptr<Stream> bodyStr = framed;
  if (req.Header.Has("Content-Length") && req.ContentLength >= 0) {
    bodyStr = newLengthLimitedStream(framed, req.ContentLength);
  }
  req.Body = std::make_shared<requestBody>(newRequestBody(bodyStr));

  if (core.logger.Debug()) {
    core.logger.Infof("{} {}{}, on stream {}", req.Method, req.Host, req.RequestURI,
                      str->StreamID());
  } else {
    core.logger.Infof("{} {}{}", req.Method, req.Host, req.RequestURI);
  }

  req.Context = platform::task::WithValue(
      platform::task::WithValue(str->Context(), &ServerContextKey, core.server),
      &http::LocalAddrContextKey, ch.conn->LocalAddr());

  auto rw = newResponseWriter(str, core.logger, req.Method == "HEAD");
  Error fault;
  try {
    core.handler->ServeHTTP(*rw, req);
  } catch (const http::HandlerFault& f) {
    fault = f.value() ? f.value() : NewError("handler fault");
    if (!Is(f.value(), http::ErrAbortHandler)) {
      core.logger.Errorf("http: panic serving: {}\n{}", f.value(), stackTrace());
    }
  } catch (const std::exception& e) {
    fault = NewError(e.what());
    core.logger.Errorf("http: panic serving: {}\n{}", e.what(), stackTrace());
  } catch (...) {
    fault = NewError("unknown exception");
    core.logger.Errorf("http: panic serving: {}\n{}", fault, stackTrace());
  }
  if (fault) {
    // Nothing more of the response goes out, and the stream is reset rather than ended, so
    // the client cannot take what was sent for the whole response.
    str->CancelRead(ErrCodeNoError);
    return {fault, ErrCodeInternalError};
  }

  const int status = rw->finalStatusSet() ? rw->status() : 200;
  const bool hasContent = bodyAllowedForStatus(status) && !rw->isHead();
  if (hasContent && rw->bytesWritten() < rw->declaredLength()) {
    // Ended normally, the response would be shorter than its Content-Length: a malformed
    // message (RFC 9114 section 4.1.2) that looks complete. Reset it as after a fault.
    str->CancelRead(ErrCodeNoError);
    return {Errorf("handler wrote {} of the {} body bytes it declared", rw->bytesWritten(),
                   rw->declaredLength()),
            ErrCodeInternalError};
  }
  if (!rw->headerSent() && !rw->Header().Has("Content-Length")) {
    // The length is known: the whole body is in the buffer. Not for statuses that have no
    // content (RFC 9110 section 8.6 forbids the field for 204 and any value but the 200's for
    // 304), nor for a HEAD response whose handler wrote nothing (its GET length is unknown).
    if (bodyAllowedForStatus(status) && !(rw->isHead() && rw->bytesWritten() == 0)) {
      rw->Header().Set("Content-Length", std::to_string(rw->bytesWritten()));
    }
  }
  rw->Flush();
  str->CancelRead(ErrCodeNoError);
  return {};
}

void finishRequest(connHandler& ch, quic::Stream& str, const requestError& re) {
  if (re.err == errHijacked) return;
  if (re.err || re.streamErr || re.connErr) {
    ch.core->logger.Debugf("Handling request failed: {}", re.err);
    if (re.streamErr) str.CancelWrite(re.streamErr);
    if (re.connErr) (void)ch.conn->CloseWithError(re.connErr, re.err ? re.err.message() : "");
    return;
  }
  (void)str.Close();
}

}  // namespace quic::http3
