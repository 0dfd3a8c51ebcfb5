#pragma once
// IDNA: the ASCII (Punycode) form of an internationalised host name, for the :authority a
// client sends and the key it keeps connections under. Over libidn2 with UTS #46 processing
// (non-transitional, as browsers do): names are mapped (case folded, NFC) and checked against
// IDNA2008 before conversion.

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::http {

// The ASCII form of host name s ("bücher.example" -> "xn--bcher-kva.example"). A name that is
// already ASCII is returned unchanged, without mapping or checks (IP addresses and bracketed
// IPv6 literals pass through). A name that IDNA refuses, or bytes that are not UTF-8, fail
// with "idna: " and libidn2's reason.
base::Result<std::string> ToASCII(std::string_view s);

// hostport with its host converted by ToASCII and any ":port" kept ("bücher.de:443" ->
// "xn--bcher-kva.de:443"). ASCII input is returned unchanged.
base::Result<std::string> PunycodeHostPort(std::string_view hostport);

}  // namespace platform::http
