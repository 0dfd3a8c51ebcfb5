#pragma once
// Received header fields: the field lines of a decoded HEADERS frame checked against the rules
// of RFC 9114 section 4.3 and sorted into pseudo-header values and ordinary fields
// (parseHeaders, for requests and responses), and the request record a server hands to its
// handler (requestFromHeaders).
//
// Every rule is checked on what the peer sent; a broken rule is an error value with a text
// that names the field. Callers turn any of them into a malformed-message reset
// (H3_MESSAGE_ERROR). Nothing is logged here.
//
// Rules, per field line in order:
//   - names are lower case, values hold no control byte (0x00-0x1f but tab, 0x7f);
//   - pseudo-header fields (":...") come before every ordinary field, are known (":path",
//     ":method", ":authority", ":scheme", ":protocol" in requests, ":status" in responses),
//     and each appears at most once (RFC 9114 section 4.3: a repeated one is malformed);
//   - ordinary names are tokens (RFC 9110 section 5.6.2);
//   - "content-length" may repeat only with the same value, which is a decimal number of at
//     most 63 bits.
//
// Threads: pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/qpack/field.h"

namespace quic::http3 {

// The header fields of a request or a response, sorted.
struct header {
  // The pseudo-header values; "" when absent.
  std::string Path;
  std::string Method;
  std::string Authority;
  std::string Scheme;
  std::string Status;
  std::string Protocol;
  // The parsed Content-Length; 0 when the field is absent (or had an empty value): whether one
  // was declared is whether Headers has "Content-Length".
  int64_t ContentLength = 0;
  // Every ordinary field under its canonical name, values in the order received;
  // "Content-Length" holds the one length value when there is one.
  platform::http::Header Headers;
};

// Checks fields (see the file comment) in request mode (isRequest) or response mode and fills
// *out. Errors: "header field is not lower-case: %s", "invalid header field value for %s: %q",
// "received pseudo header %s after a regular header field", "unknown pseudo header: %s",
// "invalid request pseudo header: %s", "invalid response pseudo header: %s", "duplicate pseudo
// header: %s", "invalid header field name: %q", "contradicting content lengths (%s and %s)",
// "invalid content length: " + the number error (wrapped). On error *out is left empty.
[[nodiscard]] Error parseHeaders(const std::vector<platform::qpack::HeaderField>& fields,
                                 bool isRequest, header* out);

// The request record of a request's field lines: method, URL, protocol text ("HTTP/3.0", or
// the :protocol of an extended CONNECT) with version 3.0, header map (cookies joined with
// "; "), content length (0 when none was declared), host (:authority) and request URI. Body,
// TLS state, addresses and context are left to the server. Errors: parseHeaders' errors;
// "extended CONNECT: :scheme, :path and :authority must not be empty", ":path must be empty
// and :authority must not be empty" (CONNECT), ":path, :authority and :method must not be
// empty" (any other method); the URL parser's errors for :path.
[[nodiscard]] Result<platform::http::Request> requestFromHeaders(
    const std::vector<platform::qpack::HeaderField>& fields);

// The error of a failed number parse: `parsing "<text>": invalid syntax` (not a decimal
// number) or `parsing "<text>": value out of range` (above 2^63 - 1).
struct numError {
  std::string Num;
  bool outOfRange = false;
  std::string message() const;
};

// s as a decimal unsigned number of at most 63 bits (digits only: no sign, no blanks).
// Errors: numError.
[[nodiscard]] Result<int64_t> parseUint63(std::string_view s);

}  // namespace quic::http3
