#include "platform/http/idna.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace platform::http {

namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

base::Result<std::string> ToASCII(std::string_view s) {
  if (isASCII(s)) return std::string(s);
  // libidn2 takes NUL-terminated text: an embedded NUL would silently cut the name short.
  if (s.find('\0') != std::string_view::npos) return base::NewError("idna: invalid NUL byte");
  std::string in(s);
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()),
                          reinterpret_cast<uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, idn2_free);
  if (rc != IDN2_OK) return base::Errorf("idna: {}", idn2_strerror(rc));
  return std::string(out);
}

base::Result<std::string> PunycodeHostPort(std::string_view hostport) {
  if (isASCII(hostport)) return std::string(hostport);
  std::string_view host = hostport, port;
  // A non-ASCII host is a name, never an IPv6 literal, so the last colon starts the port.
  if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon);
  }
  auto a = ToASCII(host);
  if (!a.ok()) return a.error();
  return *a + std::string(port);
}

}  // namespace platform::http
