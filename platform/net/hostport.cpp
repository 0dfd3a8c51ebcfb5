/*
 * Splits and joins host and port texts and resolves them into UDP endpoints. SplitHostPort looks
 * only at colons and brackets, not at whether the host or port makes sense. ResolveUDPAddr builds
 * on it, leaves that judgement to getaddrinfo and picks one address from the list it gets.
 */
#include "platform/net/hostport.h"

#include <netdb.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace platform::net {

namespace {

base::Error addrError(std::string_view hostport, std::string_view why) {
  // The texts hold whatever a caller was given: quote them so that nothing hides in them.
  std::string quoted = "\"";
  // The unsigned type keeps bytes from 0x80 up out of the control range, so UTF-8 passes
  // unchanged, while a newline becomes \x0a.
  for (unsigned char c : hostport) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      quoted += fmt::format("\\x{:02x}", c);
    } else {
      quoted += char(c);
    }
  }
  quoted += '"';
  return base::Errorf("address {}: {}", quoted, why);
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError(hostport, "missing port in address");
  std::string_view host;
  size_t openFrom = 0;   // no '[' may follow this position
  size_t closeFrom = 0;  // no ']' may follow this position
  // An empty text has no colon and has already returned, so front() has a character to read.
  if (hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (close + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    // In "[::1]:80" the bracket is at 4 and the last colon at 5. In "[::1]::80" that colon is at 6
    // with another at 5: too many colons. In "[::1]x:80" an 'x' is at 5: missing port.
    if (close + 1 != colon) {
      // Something other than the port's colon follows the bracket.
      if (hostport[close + 1] == ':') return addrError(hostport, "too many colons in address");
      return addrError(hostport, "missing port in address");
    }
    host = hostport.substr(1, close - 1);
    // The later searches start past the matched brackets but still cover the port, so "[a]:8]0" is
    // refused.
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return addrError(hostport, "too many colons in address");
    }
  }
  if (hostport.find('[', openFrom) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', closeFrom) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<Addr> ResolveUDPAddr(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp.ok()) return hp.error();
  // Only the local copy gets the wildcard; hp->Host stays empty and appears so in the lookup
  // errors.
  std::string host = hp->Host.empty() ? std::string("0.0.0.0") : hp->Host;
  // getaddrinfo reads up to a NUL: one inside a text would make it look a different name up.
  if (host.find('\0') != std::string::npos || hp->Port.find('\0') != std::string::npos) {
    return base::Errorf("lookup {}: invalid name", hp->Host);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), hp->Port.empty() ? "0" : hp->Port.c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("lookup {}: {}", hp->Host, gai_strerror(rc));
  // Takes ownership only after success, when res holds a list; every return below then frees it.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
  Addr first, firstV4;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Addr a = Addr::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (!a.IsValid()) continue;
    if (!first.IsValid()) first = a;
    if (a.Is4() && !firstV4.IsValid()) firstV4 = a;
  }
  if (firstV4.IsValid()) return firstV4;
  if (first.IsValid()) return first;
  return base::Errorf("lookup {}: no address", hp->Host);
}

}  // namespace platform::net
