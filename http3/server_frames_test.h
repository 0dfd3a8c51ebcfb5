#pragma once
// Test support for the server's tests: the frames of a response as bytes went out, decoded.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "http3/fake_stream_test.h"
#include "http3/frames.h"
#include "platform/qpack/decoder.h"
#include "platform/qpack/encoder.h"

namespace quic::http3 {

// A QUIC stream for writing into: every operation but Write does nothing, reads end at once.
class writeOnlyStream : public quic::Stream {
 public:
  IOResult Read(std::span<uint8_t>) override { return {0, ErrEOF}; }
  IOResult TryRead(std::span<uint8_t>) override { return {0, ErrEOF}; }
  void SetReadReadyCallback(ReadyCallback) override {}
  void CancelRead(StreamErrorCode) override {}
  void CancelWrite(StreamErrorCode) override {}
  Error Close() override { return nullptr; }
  platform::task::Context Context() override { return {}; }
  Error SetReadDeadline(monotime) override { return nullptr; }
  Error SetWriteDeadline(monotime) override { return nullptr; }
  Error SetDeadline(monotime) override { return nullptr; }
  protocol::StreamID StreamID() const override { return 0; }
};

struct sentFrame {
  uint64_t type = 0;                                 // 0x0 DATA, 0x1 HEADERS
  std::vector<platform::qpack::HeaderField> fields;  // HEADERS
  std::vector<uint8_t> payload;                      // DATA (and the raw HEADERS section)

  // The value of a HEADERS field, "" when absent; `missing` tells absence apart.
  std::string field(const std::string& name, bool* missing = nullptr) const {
    for (const auto& f : fields) {
      if (f.Name == name) return f.Value;
    }
    if (missing) *missing = true;
    return "";
  }
  bool has(const std::string& name) const {
    bool missing = false;
    field(name, &missing);
    return !missing;
  }
};

// The DATA and HEADERS frames of b, in order; fails the test on anything else.
inline std::vector<sentFrame> sentFrames(const std::vector<uint8_t>& b) {
  std::vector<sentFrame> out;
  fakeStream s(b);
  for (;;) {
    auto f = parseNextFrame(s);
    if (!f.ok()) {
      EXPECT_EQ(f.error(), ErrEOF) << f.error().message();
      return out;
    }
    sentFrame sf;
    uint64_t len = 0;
    if (const auto* d = std::get_if<dataFrame>(&*f)) {
      sf.type = 0;
      len = d->Length;
    } else if (const auto* h = std::get_if<headersFrame>(&*f)) {
      sf.type = 1;
      len = h->Length;
    } else {
      ADD_FAILURE() << "a SETTINGS frame in a response";
      return out;
    }
    sf.payload.resize(len);
    if (IOResult r = readFull(s, sf.payload); r.err) {
      ADD_FAILURE() << "frame cut short: " << r.err.message();
      return out;
    }
    if (sf.type == 1) {
      auto fields = platform::qpack::Decoder().DecodeFull(sf.payload);
      EXPECT_TRUE(fields.ok());
      if (fields.ok()) sf.fields = *fields;
    }
    out.push_back(std::move(sf));
  }
}

// The bytes of all DATA frames.
inline std::string bodyOf(const std::vector<sentFrame>& frames) {
  std::string b;
  for (const auto& f : frames) {
    if (f.type == 0) b.append(f.payload.begin(), f.payload.end());
  }
  return b;
}

// A HEADERS frame holding fields, as a client sends it.
inline std::vector<uint8_t> headersFrameOf(
    const std::vector<platform::qpack::HeaderField>& fields) {
  std::vector<uint8_t> section;
  platform::qpack::AppendFieldSection(section, fields);
  std::vector<uint8_t> b;
  headersFrame{.Length = section.size()}.Append(b);
  b.insert(b.end(), section.begin(), section.end());
  return b;
}

inline std::vector<uint8_t> dataFrameOf(std::string_view payload) {
  std::vector<uint8_t> b;
  dataFrame{.Length = payload.size()}.Append(b);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace quic::http3
