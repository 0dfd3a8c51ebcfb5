#pragma once
// Host and port texts ("example.com:443", "[2001:db8::1]:443") as URLs, authorities and dial
// targets carry them, and their resolution into a UDP endpoint.

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/net/addr.h"

namespace platform::net {

struct HostPort {
  std::string Host;  // without the brackets of an IPv6 literal; may be empty
  std::string Port;  // as written (a number or a service name); may be empty
};

// Splits "host:port", "[host]:port" or ":port". The host of the bracketed form may hold colons
// (an IPv6 literal, possibly with a zone); the host of the plain form may not. Errors (hostport
// is quoted in each): "address %q: missing port in address" (no colon, or "[::1]" without
// one), "address %q: too many colons in address", "address %q: missing ']' in address",
// "address %q: unexpected '[' in address", "address %q: unexpected ']' in address".
base::Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", with the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The UDP endpoint of "host:port": a numeric address as it is, a name through the system's
// resolver (getaddrinfo; this may block), preferring its first IPv4 address; an empty host is
// the IPv4 wildcard. The port may be a number or a service name. Errors: SplitHostPort's, and
// "lookup <host>: <resolver's reason>".
base::Result<Addr> ResolveUDPAddr(std::string_view hostport);

}  // namespace platform::net
