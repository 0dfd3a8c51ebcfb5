#include "platform/tls/alert.h"

#include <gnutls/gnutls.h>

#include <cctype>
#include <string_view>

#include <fmt/format.h>

namespace platform::tls {

const base::Error ErrSessionTicketKeysUnavailable =
    base::NewError("tls: session ticket keys unavailable");

std::string AlertText(uint8_t alert) {
  // GnuTLS names its constants after the RFC's names ("GNUTLS_A_BAD_CERTIFICATE"); its other
  // text (gnutls_alert_get_name) is prose of its own, not the standard name.
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  constexpr std::string_view prefix = "GNUTLS_A_";
  std::string_view s = name ? name : "";
  if (!s.starts_with(prefix)) return fmt::format("alert({})", alert);
  std::string out(s.substr(prefix.size()));
  for (char& c : out)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace platform::tls
