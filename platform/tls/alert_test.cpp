#include "platform/tls/alert.h"

#include <gtest/gtest.h>

namespace platform::tls {
namespace {

TEST(AlertText, StandardNames) {
  struct row {
    uint8_t alert;
    const char* text;
  };
  for (row r :
       {row{0, "close_notify"}, row{10, "unexpected_message"}, row{40, "handshake_failure"},
        row{42, "bad_certificate"}, row{80, "internal_error"}, row{109, "missing_extension"},
        row{120, "no_application_protocol"}, row{255, "alert(255)"}}) {
    EXPECT_EQ(AlertText(r.alert), r.text) << int(r.alert);
  }
}

TEST(AlertError, MessageAndLookup) {
  base::Error err = AlertError{AlertMissingExtension, "client sent no quic_transport_parameters"};
  EXPECT_EQ(err.message(), "tls: client sent no quic_transport_parameters");
  base::Error wrapped = base::Wrap(err, "handshake");
  const auto* a = base::As<AlertError>(wrapped);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->alert, AlertMissingExtension);
}

}  // namespace
}  // namespace platform::tls
