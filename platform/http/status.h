#pragma once
// HTTP status codes (RFC 9110 section 15 and the IANA registry) and their reason phrases.

#include <string_view>

namespace platform::http {

inline constexpr int StatusContinue = 100;
inline constexpr int StatusSwitchingProtocols = 101;
inline constexpr int StatusEarlyHints = 103;
inline constexpr int StatusOK = 200;
inline constexpr int StatusNoContent = 204;
inline constexpr int StatusPartialContent = 206;
inline constexpr int StatusMovedPermanently = 301;
inline constexpr int StatusNotModified = 304;
inline constexpr int StatusBadRequest = 400;
inline constexpr int StatusForbidden = 403;
inline constexpr int StatusNotFound = 404;
inline constexpr int StatusMethodNotAllowed = 405;
inline constexpr int StatusRangeNotSatisfiable = 416;
inline constexpr int StatusInternalServerError = 500;

// The reason phrase of a registered status code ("Not Found" for 404); "" for any other code.
std::string_view StatusText(int code);

}  // namespace platform::http
