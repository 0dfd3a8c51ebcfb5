#pragma once
// Quote: text in double quotes with escapes, the form error texts use to show a value that may
// hold anything a peer sent.

#include <string>
#include <string_view>

namespace platform::http {

// s between double quotes. `"` and `\` are escaped with a backslash; tab, line feed, carriage
// return and the other C escapes (\a \b \f \v) by their letters; every other control byte, and
// every byte that is not part of valid UTF-8, as \xNN (lower-case hex); C1 controls
// (U+0080-U+009F) as \u00NN. Printable ASCII and other valid UTF-8 are kept.
std::string Quote(std::string_view s);

}  // namespace platform::http
