#include "http3/client_response.h"

#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "http3/error_codes.h"
#include "platform/http/header.h"
#include "platform/http/quote.h"
#include "platform/http/status.h"

namespace quic::http3 {

requestWatcher::requestWatcher(const platform::task::Context& ctx,
                               std::shared_ptr<quic::Stream> str)
    : cb(ctx.OnCancel(cancelStream{std::move(str)})) {}

void requestWatcher::cancelStream::operator()() const {
  str->CancelWrite(ErrCodeRequestCanceled);
  str->CancelRead(ErrCodeRequestCanceled);
}

hijackableBody::hijackableBody(std::shared_ptr<Stream> str, std::unique_ptr<requestWatcher> reqDone)
    : body_(std::move(str)), reqDone(std::move(reqDone)) {}

void hijackableBody::requestDone() { reqDone.reset(); }

IOResult hijackableBody::Read(std::span<uint8_t> p) {
  IOResult r = body_.Read(p);
  if (r.err) requestDone();
  return r;
}

Error hijackableBody::Close() {
  requestDone();
  return body_.Close();
}

IOResult gzipReader::Read(std::span<uint8_t> p) {
  if (zerr) return {0, zerr};
  if (!zr) {
    auto z = platform::http::GzipReader::New(*body);
    if (!z.ok()) {
      zerr = z.error();
      return {0, zerr};
    }
    zr = std::move(*z);
  }
  return zr->Read(p);
}

namespace {

using platform::http::Quote;

// A decimal number that did not parse: "parsing "<text>": invalid syntax" or "... value out of
// range".
const Error errSyntax = NewError("invalid syntax");
const Error errRange = NewError("value out of range");

struct numError {
  std::string num;
  Error err;
  std::string message() const { return "parsing " + Quote(num) + ": " + err.message(); }
  Error unwrap() const { return err; }
};

// A decimal integer with an optional sign, as :status is read.
template <class T>
Result<T> parseDecimal(std::string_view s, bool allowSign) {
  std::string_view digits = s;
  bool negative = false;
  if (allowSign && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Error(numError{std::string(s), errSyntax});
  for (char c : digits) {
    if (c < '0' || c > '9') return Error(numError{std::string(s), errSyntax});
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Error(numError{std::string(s), errRange});
  }
  const uint64_t limit = uint64_t(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
  if (v > limit) return Error(numError{std::string(s), errRange});
  if (negative) return T(-int64_t(v - 1) - 1);
  return T(v);
}

bool isLower(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

// The pseudo-header fields a request carries; a response may carry only :status.
bool isRequestPseudoHeader(std::string_view name) {
  return name == ":path" || name == ":method" || name == ":authority" || name == ":scheme" ||
         name == ":protocol";
}

struct responseFields {
  std::string Status;
  int64_t ContentLength = 0;
  platform::http::Header Headers;
};

// The field rules of RFC 9114 section 4.2 and 4.3 as they apply to a response.
Error parseResponseFields(const std::vector<platform::qpack::HeaderField>& fields,
                          responseFields& out) {
  out.Headers = platform::http::Header(fields.size());
  bool readFirstRegularHeader = false;
  const std::string* contentLength = nullptr;
  for (const platform::qpack::HeaderField& f : fields) {
    if (!isLower(f.Name)) return Errorf("header field is not lower-case: {}", f.Name);
    if (!platform::http::ValidHeaderFieldValue(f.Value)) {
      return Errorf("invalid header field value for {}: {}", f.Name, Quote(f.Value));
    }
    if (!f.Name.empty() && f.Name.front() == ':') {
      if (readFirstRegularHeader) {
        return Errorf("received pseudo header {} after a regular header field", f.Name);
      }
      if (f.Name == ":status") {
        out.Status = f.Value;
        continue;
      }
      if (isRequestPseudoHeader(f.Name))
        return Errorf("invalid response pseudo header: {}", f.Name);
      return Errorf("unknown pseudo header: {}", f.Name);
    }
    if (!platform::http::ValidHeaderFieldName(f.Name)) {
      return Errorf("invalid header field name: {}", Quote(f.Name));
    }
    readFirstRegularHeader = true;
    if (f.Name == "content-length") {
      if (contentLength == nullptr) {
        contentLength = &f.Value;
      } else if (*contentLength != f.Value) {
        return Errorf("contradicting content lengths ({} and {})", *contentLength, f.Value);
      }
      continue;
    }
    out.Headers.Add(f.Name, f.Value);
  }
  if (contentLength != nullptr && !contentLength->empty()) {
    auto n = parseDecimal<int64_t>(*contentLength, false);
    if (!n.ok()) return Wrap(n.error(), "invalid content length");
    out.Headers.Set("Content-Length", *contentLength);
    out.ContentLength = *n;
  }
  return nullptr;
}

}  // namespace

Result<platform::http::Response> responseFromHeaders(
    const std::vector<platform::qpack::HeaderField>& fields) {
  responseFields h;
  if (Error err = parseResponseFields(fields, h)) return err;
  if (h.Status.empty()) return NewError("missing status field");
  platform::http::Response rsp;
  rsp.Proto = "HTTP/3.0";
  rsp.ProtoMajor = 3;
  rsp.ProtoMinor = 0;
  rsp.Header = std::move(h.Headers);
  rsp.ContentLength = h.ContentLength;
  auto code = parseDecimal<int>(h.Status, true);
  if (!code.ok()) return Wrap(code.error(), "invalid status code");
  rsp.StatusCode = *code;
  rsp.Status = h.Status + " " + std::string(platform::http::StatusText(*code));
  return rsp;
}

}  // namespace quic::http3
