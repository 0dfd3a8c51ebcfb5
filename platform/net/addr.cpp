/*
 * Converts endpoints between text, socket addresses and a value that holds the port in host byte
 * order and the address bytes in network order. Parse and FromSockaddr build their results through
 * the IPv4 and IPv6 factories, which leave the bytes that IPv4 does not use at zero. The defaulted
 * comparison relies on this, as it covers all 16 bytes for either family.
 */
#include "platform/net/addr.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace platform::net {

Addr Addr::IPv4(std::array<uint8_t, 4> ip, uint16_t port) {
  Addr a;
  a.family_ = AF_INET;
  a.port_ = port;
  std::memcpy(a.ip_.data(), ip.data(), 4);
  return a;
}

Addr Addr::IPv6(std::array<uint8_t, 16> ip, uint16_t port, uint32_t scopeID) {
  Addr a;
  a.family_ = AF_INET6;
  a.port_ = port;
  a.scopeID_ = scopeID;
  a.ip_ = ip;
  return a;
}

Addr Addr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return {};
  // A length too short for the family's structure falls through to the unset address.
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    sockaddr_in in;
    // Copied rather than cast, so sa need not be aligned for the larger structure.
    std::memcpy(&in, sa, sizeof(in));
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &in.sin_addr, 4);
    return IPv4(ip, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof(in6));
    std::array<uint8_t, 16> ip;
    std::memcpy(ip.data(), &in6.sin6_addr, 16);
    return IPv6(ip, ntohs(in6.sin6_port), in6.sin6_scope_id);
  }
  return {};
}

platform::base::Result<Addr> Addr::Parse(std::string_view hostPort) {
  std::string host;
  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    // A ':' must follow the bracket at once: "[::1]" and "[::1]443" fail here. "[::1]:" passes and
    // fails below on its empty port.
    if (close == std::string_view::npos || close + 1 >= hostPort.size() ||
        hostPort[close + 1] != ':') {
      return platform::base::Errorf("invalid address {}", hostPort);
    }
    host = std::string(hostPort.substr(1, close - 1));
    port = hostPort.substr(close + 2);
  } else {
    size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) {
      return platform::base::Errorf("missing port in address {}", hostPort);
    }
    host = std::string(hostPort.substr(0, colon));
    port = hostPort.substr(colon + 1);
    // "::1:443" could be an address without a port as well: IPv6 needs the brackets.
    if (host.find(':') != std::string::npos) {
      return platform::base::Errorf("invalid address {}", hostPort);
    }
  }
  // inet_pton reads up to a NUL: one inside the text would hide what follows it.
  if (host.find('\0') != std::string::npos) {
    return platform::base::Errorf("invalid IP address in {}", hostPort);
  }
  uint32_t p = 0;
  // At most five digits keep p at 99999 or below, so the sum cannot overflow before the range
  // check. Leading zeros count as digits: "00080" is port 80, "000080" is refused.
  if (port.empty() || port.size() > 5)
    return platform::base::Errorf("invalid port in {}", hostPort);
  for (char c : port) {
    if (c < '0' || c > '9') return platform::base::Errorf("invalid port in {}", hostPort);
    p = p * 10 + uint32_t(c - '0');
  }
  if (p > 65535) return platform::base::Errorf("invalid port in {}", hostPort);
  std::array<uint8_t, 4> v4;
  // inet_pton reads numeric forms only, so a name such as "host" fails both attempts and ends in
  // the error below.
  if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return IPv4(v4, uint16_t(p));
  std::array<uint8_t, 16> v6;
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) return IPv6(v6, uint16_t(p));
  return platform::base::Errorf("invalid IP address in {}", hostPort);
}

// The span points into this object: it must not outlive it, and it shows new bytes after an
// assignment.
std::span<const uint8_t> Addr::IP() const {
  if (family_ == AF_INET) return {ip_.data(), 4};
  if (family_ == AF_INET6) return {ip_.data(), 16};
  return {};
}

socklen_t Addr::ToSockaddr(sockaddr_storage& ss) const {
  // Clears the fields that are not set below, such as sin6_flowinfo.
  std::memset(&ss, 0, sizeof(ss));
  if (family_ == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port_);
    std::memcpy(&in->sin_addr, ip_.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (family_ == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port_);
    in6->sin6_scope_id = scopeID_;
    std::memcpy(&in6->sin6_addr, ip_.data(), 16);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// The scope ID is not printed, so two IPv6 addresses that differ only in it compare unequal but
// give the same text.
std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family_ == AF_INET) {
    inet_ntop(AF_INET, ip_.data(), buf, sizeof(buf));
    return fmt::format("{}:{}", buf, port_);
  }
  if (family_ == AF_INET6) {
    inet_ntop(AF_INET6, ip_.data(), buf, sizeof(buf));
    return fmt::format("[{}]:{}", buf, port_);
  }
  return "<nil>";
}

}  // namespace platform::net

// Leaves the scope ID out. Equal addresses still hash alike, as the hash needs; those that differ
// only in scope collide and are told apart by the comparison.
size_t std::hash<platform::net::Addr>::operator()(const platform::net::Addr& a) const noexcept {
  auto ip = a.IP();
  size_t h = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(ip.data()), ip.size()));
  // The multiplication spreads the 16 bits of the port over the whole word; it may wrap, which is
  // well defined for unsigned values.
  return h ^ (size_t(a.Port()) * 0x9e3779b97f4a7c15ull);
}
