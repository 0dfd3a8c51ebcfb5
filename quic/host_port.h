#pragma once
// Host-and-port texts as the listen and dial functions take them ("192.0.2.1:443",
// "[::1]:443", ":443", "example.com:443").

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/net/addr.h"

namespace quic {

struct hostPort {
  std::string host;  // without the brackets of an IPv6 literal; may be empty
  std::string port;
};

// Splits "host:port", "[host]:port" or ":port"; none when the text has no port or the plain
// form's host holds a colon.
std::optional<hostPort> splitHostPort(std::string_view s);

// The UDP endpoint of "host:port": a numeric address as it is, an empty host as the IPv4
// wildcard, a name through the system's resolver (first IPv4 address preferred; this may
// block). Errors: "address <s>: missing port in address", "lookup <host>: <reason>".
[[nodiscard]] Result<platform::net::Addr> resolveUDPAddr(std::string_view s);

// The IP of a as text, without port or brackets ("192.0.2.1", "::1").
std::string ipText(const platform::net::Addr& a);

}  // namespace quic
