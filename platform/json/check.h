#pragma once
// Test support: a strict check that a text is exactly one JSON value (RFC 8259) in valid UTF-8,
// for tests that read what a JSON writer produced (qlog lines, for example).

#include <string>
#include <string_view>

namespace platform::json {

// The empty string when text is one well-formed JSON value (surrounding blanks allowed) whose
// bytes are valid UTF-8; otherwise what is wrong and at which byte offset.
std::string CheckJSON(std::string_view text);

}  // namespace platform::json
