// Fuzzes the HTTP/3 frame parser and the body reader over a fake stream.
//
// Input: one control byte, then the stream's bytes. Control bits 0-2 give the most bytes one
// read of the stream returns (1 to 7, or all when 0); bit 3 delivers the end of the stream with
// the last bytes rather than on its own; bit 4 installs a frame hook that takes the stream over
// for frame types whose low bits are 0x1f; bits 5-7 choose a Content-Length for the body reader
// (none, or 0 to 6 bytes).
//
// The frames are read with parseNextFrame, DATA payloads with readFull, until the first error.
// SETTINGS frames must round-trip through Append. The same bytes are then read as a body: what
// it yields must be the DATA payloads the parser saw, and it may end normally only where the
// parser did.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "http3/body.h"
#include "http3/fake_stream_test.h"
#include "http3/frames.h"

namespace {

using namespace quic;
using namespace quic::http3;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_http3_frames: %s\n", what);
  std::abort();
}

std::shared_ptr<fakeStream> newFake(std::span<const uint8_t> in, uint8_t control) {
  auto s = std::make_shared<fakeStream>(std::vector<uint8_t>(in.begin(), in.end()));
  if (control & 7) s->chunk = control & 7;
  s->endWithData = control & 8;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::span<const uint8_t> in(data + 1, size - 1);

  // The frames, as the parser sees them.
  std::vector<uint8_t> payloads;  // DATA payloads up to the first frame a body refuses
  bool bodyEnds = true;           // the body reader meets no frame it refuses
  Error parseEnd;
  {
    auto s = newFake(in, control);
    unknownFrameHandlerFunc hook;
    if (control & 0x10) {
      hook = [](FrameType t, Error) { return frameHookResult{.Hijacked = (t & 0x1f) == 0x1f}; };
    }
    for (;;) {
      auto f = parseNextFrame(*s, hook);
      if (s->pos > s->in.size()) fail("read past the input");
      if (!f.ok()) {
        parseEnd = f.error();
        break;
      }
      if (const auto* d = std::get_if<dataFrame>(&*f)) {
        // A payload longer than the input cannot be complete: read what there is.
        std::vector<uint8_t> p(size_t(std::min<uint64_t>(d->Length, in.size() + 1)));
        IOResult r = readFull(*s, p);
        if (bodyEnds) payloads.insert(payloads.end(), p.begin(), p.begin() + ptrdiff_t(r.n));
        if (r.err) {
          parseEnd = r.err == ErrEOF ? errTruncatedFrame : r.err;
          break;
        }
      } else if (const auto* h = std::get_if<headersFrame>(&*f)) {
        if (h->Length > in.size()) {
          parseEnd = errTruncatedFrame;
          break;
        }
        std::vector<uint8_t> p(h->Length);
        IOResult r = readFull(*s, p);
        if (r.err) {
          parseEnd = r.err == ErrEOF ? errTruncatedFrame : r.err;
          break;
        }
      } else {
        const auto& sf = std::get<settingsFrame>(*f);
        std::vector<uint8_t> b;
        sf.Append(b);
        fakeStream again(b);
        auto back = parseNextFrame(again);
        if (!back.ok() || *back != *f) fail("a SETTINGS frame does not round-trip");
        bodyEnds = false;
      }
    }
  }
  // The same bytes as a body, without hook (bodies have none).
  if (control & 0x10) return 0;
  auto s = newFake(in, control);
  std::vector<ErrCode> frameErrors;
  auto str = newStream(s, [&](ErrCode c) { frameErrors.push_back(c); });
  const int limit = (control >> 5) - 1;
  std::shared_ptr<http3::Stream> reader = str;
  if (limit >= 0) reader = newLengthLimitedStream(str, limit);
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(3);
  Error end;
  for (;;) {
    IOResult r = reader->Read(buf);
    if (r.n > buf.size()) fail("a read gave more than the buffer");
    got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(r.n));
    if (r.err) {
      end = r.err;
      break;
    }
  }
  if (got.size() > payloads.size() || !std::equal(got.begin(), got.end(), payloads.begin())) {
    fail("the body is not the DATA payloads");
  }
  if (end == ErrEOF) {
    if (parseEnd != ErrEOF || !bodyEnds) fail("the body ended normally where the stream did not");
    if (got != payloads) fail("the body ended early");
    if (limit >= 0 && got.size() != size_t(limit))
      fail("a body of the wrong length ended normally");
    if (!frameErrors.empty()) fail("a normal end reported a frame error");
  }
  if (end == errTruncatedFrame &&
      (frameErrors.size() != 1 || frameErrors[0] != ErrCodeFrameError)) {
    fail("a truncated frame was not reported as H3_FRAME_ERROR");
  }
  return 0;
}
