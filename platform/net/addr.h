#pragma once
// Addr: a UDP endpoint, an IPv4 or IPv6 address with a port, as a small comparable value.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::net {

class Addr {
 public:
  // The unset address: no family, prints "<nil>".
  Addr() = default;

  static Addr IPv4(std::array<uint8_t, 4> ip, uint16_t port);
  static Addr IPv6(std::array<uint8_t, 16> ip, uint16_t port, uint32_t scopeID = 0);
  // From a socket address of family AF_INET or AF_INET6; any other gives the unset address.
  static Addr FromSockaddr(const sockaddr* sa, socklen_t len);
  // "192.0.2.1:443" or "[2001:db8::1]:443": numeric addresses only, IPv6 always in brackets.
  static platform::base::Result<Addr> Parse(std::string_view hostPort);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == AF_INET; }
  // The address bytes: 4 for IPv4, 16 for IPv6, none when unset.
  std::span<const uint8_t> IP() const;
  uint16_t Port() const { return port_; }
  // Fills ss; returns the length to pass to the socket calls (0 when unset).
  socklen_t ToSockaddr(sockaddr_storage& ss) const;
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  uint16_t family_ = 0;
  uint16_t port_ = 0;
  uint32_t scopeID_ = 0;
  std::array<uint8_t, 16> ip_{};
};

}  // namespace platform::net

template <>
struct std::hash<platform::net::Addr> {
  size_t operator()(const platform::net::Addr& a) const noexcept;
};
