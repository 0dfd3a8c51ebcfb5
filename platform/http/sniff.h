#pragma once
// Content types: sniffing a body's first bytes and the type of a file name's extension.

#include <cstdint>
#include <span>
#include <string_view>

namespace platform::http {

// Bytes of a body that DetectContentType looks at.
inline constexpr size_t sniffLen = 512;

// The content type of a body from its first bytes (at most sniffLen are read), by the WHATWG
// MIME Sniffing rules for a resource of unknown type with scriptable types sniffed: HTML (a
// known tag or comment after optional whitespace), XML, PDF, PostScript, the byte-order marks,
// the image, audio, video, font and archive signatures, then "text/plain; charset=utf-8" when
// no binary byte occurs, else "application/octet-stream". Text types carry a charset. Always
// gives a type; empty data is text.
std::string_view DetectContentType(std::span<const uint8_t> data);

// The content type for a file extension with its dot (".html"), compared without regard to
// case; "" when the extension is not in the built-in table.
std::string_view TypeByExtension(std::string_view ext);

}  // namespace platform::http
