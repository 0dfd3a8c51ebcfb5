// Fuzzes the checks of received header fields and the request mapping.
//
// Input: one control byte, then field lines, each a length byte and the name, a length byte and
// the value (a line cut short ends the list). Control bit 0 parses the lines as a response
// rather than a request.
//
// Checked: a failed parse leaves its result empty; an accepted one holds only valid names and
// values, a non-negative length that matches its "Content-Length" field, and no pseudo-header
// field among the ordinary ones; a request the mapping accepts passed the field checks, has a
// method and a host, and a URL whose request URI is the :path it came from (CONNECT: the
// :authority); the lines survive a QPACK round trip unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http3/headers.h"
#include "platform/http/header.h"
#include "platform/qpack/decoder.h"
#include "platform/qpack/encoder.h"

namespace {

using namespace quic::http3;
using platform::qpack::HeaderField;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_http3_headers: %s\n", what);
  std::abort();
}

std::vector<HeaderField> fieldsOf(const uint8_t* p, size_t n) {
  std::vector<HeaderField> out;
  size_t at = 0;
  auto str = [&](std::string& s) {
    if (at >= n) return false;
    const size_t len = p[at++];
    if (len > n - at) return false;
    s.assign(reinterpret_cast<const char*>(p + at), len);
    at += len;
    return true;
  };
  for (;;) {
    HeaderField f;
    if (!str(f.Name) || !str(f.Value)) return out;
    out.push_back(std::move(f));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool isRequest = (data[0] & 1) == 0;
  const std::vector<HeaderField> fields = fieldsOf(data + 1, size - 1);

  header h;
  const quic::Error err = parseHeaders(fields, isRequest, &h);
  if (err) {
    if (!h.Headers.empty() || !h.Path.empty() || !h.Method.empty() || !h.Status.empty() ||
        h.ContentLength != 0) {
      fail("a failed parse left a result");
    }
  } else {
    if (h.ContentLength < 0) fail("a negative content length");
    if (h.Headers.Has("Content-Length")) {
      auto n = parseUint63(h.Headers.Get("Content-Length"));
      if (!n.ok() || *n != h.ContentLength) fail("Content-Length differs from ContentLength");
      if (h.Headers.Values("Content-Length").size() != 1) fail("more than one Content-Length");
    } else if (h.ContentLength != 0) {
      fail("a content length without its field");
    }
    for (const auto& [k, vs] : h.Headers) {
      if (!platform::http::ValidHeaderFieldName(k)) fail("an invalid name was accepted");
      if (k != platform::http::CanonicalHeaderKey(k)) fail("a name is not canonical");
      for (const auto& v : vs) {
        if (!platform::http::ValidHeaderFieldValue(v)) fail("an invalid value was accepted");
      }
    }
  }

  if (isRequest) {
    auto req = requestFromHeaders(fields);
    if (req.ok()) {
      if (err) fail("the mapping accepted what the field checks refused");
      if (req->Method.empty() || req->Host.empty()) fail("a request without method or host");
      if (req->Method != "CONNECT") {
        if (!req->URL || req->RequestURI != h.Path) fail("the request URI is not the :path");
        if (req->Proto != "HTTP/3.0") fail("a request that is not HTTP/3.0");
      } else if (req->RequestURI != h.Authority) {
        fail("a CONNECT's request URI is not the :authority");
      }
      if (req->ContentLength != h.ContentLength) fail("the request's length differs");
      if (req->Header.Values("Cookie").size() > 1) fail("cookies were not joined");
    }
  }

  // The lines as they would travel: a QPACK field section round trip.
  std::vector<uint8_t> section;
  platform::qpack::AppendFieldSection(section, fields);
  platform::qpack::DecoderLimits limits;
  limits.MaxFieldSectionSize = SIZE_MAX;
  limits.MaxFieldLines = SIZE_MAX;
  auto back = platform::qpack::Decoder(limits).DecodeFull(section);
  if (!back.ok() || *back != fields) fail("the lines did not survive QPACK");
  return 0;
}
