/*
 * Cancels a client's request when its context ends, serves the response body, and turns a received
 * field section into a response record. hijackableBody owns the requestWatcher and drops it at the
 * first read error or at Close, whichever comes first. gzipReader sits on a compressed body and
 * pulls from it through a decoder made on demand.
 */
#include "http3/client_response.h"

#include <limits>
#include <string>
#include <string_view>

#include "http3/error_codes.h"
#include "http3/headers.h"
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

// Repeated calls do no harm, as when Close follows a read that reached the end: resetting an empty
// pointer does nothing.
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
  // A failed attempt may already have consumed header bytes, so another one would start in the
  // middle of the data.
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

Result<platform::http::Response> responseFromHeaders(
    const std::vector<platform::qpack::HeaderField>& fields) {
  header h;
  if (Error err = parseHeaders(fields, /*isRequest=*/false, &h)) return err;
  if (h.Status.empty()) return NewError("missing status field");
  platform::http::Response rsp;
  rsp.Proto = "HTTP/3.0";
  rsp.ProtoMajor = 3;
  rsp.ProtoMinor = 0;
  rsp.Header = std::move(h.Headers);
  rsp.ContentLength = h.ContentLength;
  auto code = parseUint63(h.Status);
  // parseUint63 can return more than an int holds: 2147483648 becomes an out-of-range error here,
  // before the cast below could change its value.
  if (code.ok() && *code > std::numeric_limits<int>::max()) {
    code = Error(numError{.Num = h.Status, .outOfRange = true});
  }
  if (!code.ok()) return Wrap(code.error(), "invalid status code");
  rsp.StatusCode = int(*code);
  rsp.Status = h.Status + " " + std::string(platform::http::StatusText(rsp.StatusCode));
  return rsp;
}

}  // namespace quic::http3
