/*
 * Turns address texts into UDP endpoints and endpoints back into bare IP text. resolveUDPAddr cuts
 * the text with splitHostPort and passes both halves to getaddrinfo, so a malformed port surfaces
 * as a lookup error.
 */
#include "quic/host_port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace quic {

std::optional<hostPort> splitHostPort(std::string_view s) {
  // The last colon starts the port: "[::1]:443" gives "[::1]" and "443", while a bare "::1" leaves
  // the host ":" and is refused below.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 literal needs its brackets
  }
  return hostPort{std::string(host), std::string(port)};
}

Result<platform::net::Addr> resolveUDPAddr(std::string_view s) {
  auto hp = splitHostPort(s);
  if (!hp) return Errorf("address {}: missing port in address", s);
  const std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res); rc != 0) {
    return Errorf("lookup {}: {}", host, gai_strerror(rc));
  }
  platform::net::Addr found;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto a = platform::net::Addr::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (!a.IsValid()) continue;
    // An IPv6 address is only held until an IPv4 one turns up, which ends the search.
    if (!found.IsValid() || (a.Is4() && !found.Is4())) found = a;
    if (found.Is4()) break;
  }
  freeaddrinfo(res);
  if (!found.IsValid()) return Errorf("lookup {}: no address", host);
  return found;
}

std::string ipText(const platform::net::Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  std::span<const uint8_t> ip = a.IP();
  if (ip.empty()) return "";
  inet_ntop(a.Is4() ? AF_INET : AF_INET6, ip.data(), buf, sizeof(buf));
  return buf;
}

}  // namespace quic
