/*
 * Turns a failed GnuTLS call into an AlertError; a mapped alert that a uint8_t could not hold
 * becomes internal_error.
 */
#include "platform/tls/gnutls_util.h"

#include <fmt/format.h>

namespace platform::tls {

AlertError gnutlsError(std::string_view what, int code) {
  int level = 0;
  int alert = gnutls_error_to_alert(code, &level);
  if (alert < 0 || alert > 255) alert = AlertInternalError;
  return AlertError{uint8_t(alert), fmt::format("{}: {}", what, gnutls_strerror(code))};
}

}  // namespace platform::tls
