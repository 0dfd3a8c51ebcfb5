/*
 * Checks decoded field lines and sorts them into a header, then builds a request record from that
 * header. parseHeadersInto does the work line by line, stopping at the first broken rule;
 * parseHeaders wraps it so that the caller sees a complete result or an empty one.
 * requestFromHeaders calls parseHeaders in request mode, joins cookies, checks which pseudo-header
 * values the kind of request needs, and only then fills in the record.
 */
#include "http3/headers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iterator>

#include "platform/http/quote.h"
#include "platform/http/url.h"

namespace quic::http3 {

namespace {

using platform::http::Quote;
using platform::qpack::HeaderField;

bool hasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

struct pseudoHeader {
  std::string_view name;
  std::string header::*field;
  bool request;  // a request's field; else the response's
};
// A row's index is also its bit in seen, so the table may not outgrow the bits of an unsigned. The
// member pointer lets one assignment serve all rows.
constexpr pseudoHeader pseudoHeaders[] = {
    {":path", &header::Path, true},           {":method", &header::Method, true},
    {":authority", &header::Authority, true}, {":scheme", &header::Scheme, true},
    {":protocol", &header::Protocol, true},   {":status", &header::Status, false},
};

Error parseHeadersInto(const std::vector<HeaderField>& fields, bool isRequest, header& h) {
  bool readFirstRegularHeader = false;
  bool haveContentLength = false;
  // A view into fields, which outlives the call; the first value is kept for comparison with later
  // ones.
  std::string_view contentLength;
  unsigned seen = 0;  // pseudo-header fields met so far
  for (const HeaderField& f : fields) {
    // This comes before the table lookup, so ":Path" is reported as not lower-case and not as
    // unknown.
    if (hasUpper(f.Name)) return Errorf("header field is not lower-case: {}", f.Name);
    if (!platform::http::ValidHeaderFieldValue(f.Value)) {
      return Errorf("invalid header field value for {}: {}", f.Name, Quote(f.Value));
    }
    if (!f.Name.empty() && f.Name[0] == ':') {
      if (readFirstRegularHeader) {
        return Errorf("received pseudo header {} after a regular header field", f.Name);
      }
      size_t i = 0;
      while (i < std::size(pseudoHeaders) && pseudoHeaders[i].name != f.Name)
        i++;
      if (i == std::size(pseudoHeaders)) return Errorf("unknown pseudo header: {}", f.Name);
      const pseudoHeader& p = pseudoHeaders[i];
      if (isRequest && !p.request) return Errorf("invalid request pseudo header: {}", f.Name);
      if (!isRequest && p.request) return Errorf("invalid response pseudo header: {}", f.Name);
      // A second value would silently replace the first; RFC 9114 section 4.3 makes the
      // message malformed instead.
      if (seen & (1u << i)) return Errorf("duplicate pseudo header: {}", f.Name);
      // A bit is used instead of testing the stored string, so a first value that was empty still
      // counts as seen.
      seen |= 1u << i;
      h.*p.field = f.Value;
      continue;
    }
    if (!platform::http::ValidHeaderFieldName(f.Name)) {
      return Errorf("invalid header field name: {}", Quote(f.Name));
    }
    readFirstRegularHeader = true;
    if (f.Name == "content-length") {
      if (!haveContentLength) {
        haveContentLength = true;
        contentLength = f.Value;
      } else if (f.Value != contentLength) {
        return Errorf("contradicting content lengths ({} and {})", contentLength, f.Value);
      }
      continue;
    }
    h.Headers.Add(f.Name, f.Value);
  }
  // Done after the loop, so repeated equal lengths leave a single entry. An empty value is dropped
  // without an error and adds no entry.
  if (haveContentLength && !contentLength.empty()) {
    auto n = parseUint63(contentLength);
    if (!n.ok()) return Wrap(n.error(), "invalid content length");
    h.Headers.Set("Content-Length", std::string(contentLength));
    h.ContentLength = *n;
  }
  return nullptr;
}

}  // namespace

std::string numError::message() const {
  return fmt::format("parsing {}: {}", Quote(Num),
                     outOfRange ? "value out of range" : "invalid syntax");
}

Result<int64_t> parseUint63(std::string_view s) {
  if (s.empty()) return numError{.Num = std::string(s)};
  uint64_t v = 0;
  bool over = false;
  for (char c : s) {
    // The loop keeps scanning after an overflow, so a bad character late in a long number still
    // gives invalid syntax, not out of range.
    if (c < '0' || c > '9') return numError{.Num = std::string(s)};
    const uint64_t d = uint64_t(c - '0');
    // Tests v * 10 + d against 2^63 - 1 without computing it. With v = 922337203685477580, a digit
    // 7 gives a bound equal to v and passes; a digit 8 lowers the bound by one and sets over.
    if (v > (uint64_t(INT64_MAX) - d) / 10) over = true;
    if (!over) v = v * 10 + d;
  }
  if (over) return numError{.Num = std::string(s), .outOfRange = true};
  return int64_t(v);
}

Error parseHeaders(const std::vector<HeaderField>& fields, bool isRequest, header* out) {
  // Filling a local header keeps a half-sorted one from reaching *out when a later line fails.
  header h;
  h.Headers = platform::http::Header(fields.size());
  if (Error err = parseHeadersInto(fields, isRequest, h)) {
    *out = header{};
    return err;
  }
  *out = std::move(h);
  return nullptr;
}

Result<platform::http::Request> requestFromHeaders(const std::vector<HeaderField>& fields) {
  header hdr;
  if (Error err = parseHeaders(fields, true, &hdr)) return err;

  // RFC 6265 section 5.4: the cookies of a request travel as one field.
  if (const auto& cookies = hdr.Headers.Values("Cookie"); !cookies.empty()) {
    // The joined text is complete before Set replaces the separate values it was made from.
    hdr.Headers.Set("Cookie", fmt::format("{}", fmt::join(cookies, "; ")));
  }

  const bool isConnect = hdr.Method == "CONNECT";
  // A CONNECT whose :protocol is absent or empty counts as a plain one, for which :path must be
  // empty.
  const bool isExtendedConnect = isConnect && !hdr.Protocol.empty();
  if (isExtendedConnect) {
    if (hdr.Scheme.empty() || hdr.Path.empty() || hdr.Authority.empty()) {
      return NewError("extended CONNECT: :scheme, :path and :authority must not be empty");
    }
  } else if (isConnect) {
    if (!hdr.Path.empty() || hdr.Authority.empty()) {
      return NewError(":path must be empty and :authority must not be empty");
    }
  } else if (hdr.Path.empty() || hdr.Authority.empty() || hdr.Method.empty()) {
    return NewError(":path, :authority and :method must not be empty");
  }

  platform::http::Request req;
  if (!isConnect || isExtendedConnect) {
    auto u = platform::http::ParseRequestURI(hdr.Path);
    if (!u.ok()) return u.error();
    req.URL = std::move(*u);
    if (isExtendedConnect) {
      // ParseRequestURI sees only :path, so scheme and host are added by hand here. For other
      // methods the URL gets neither.
      req.URL->Scheme = hdr.Scheme;
      req.URL->Host = hdr.Authority;
      req.RequestURI = hdr.Authority;
      req.Proto = hdr.Protocol;
    } else {
      req.RequestURI = hdr.Path;
      req.Proto = "HTTP/3.0";
    }
  } else {
    // Nothing is parsed for a plain CONNECT: Path is known to be empty, and the authority serves
    // as both host and request URI.
    req.URL = platform::http::URL{.Scheme = hdr.Scheme, .Host = hdr.Authority, .Path = hdr.Path};
    req.RequestURI = hdr.Authority;
    req.Proto = hdr.Protocol;
  }
  // The moves come last because the branches above still copy from hdr.
  req.Method = std::move(hdr.Method);
  req.ProtoMajor = 3;
  req.ProtoMinor = 0;
  req.Header = std::move(hdr.Headers);
  req.ContentLength = hdr.ContentLength;
  req.Host = std::move(hdr.Authority);
  return req;
}

}  // namespace quic::http3
