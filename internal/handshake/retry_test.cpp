#include "internal/handshake/retry.h"

#include <gtest/gtest.h>

#include "platform/base/text.h"
#include "platform/crypto/testutil.h"

namespace quic::handshake {
namespace {

using platform::base::Hex;
using platform::crypto::testing::FromHex;

// RFC 9001 appendix A.4 and RFC 9369 appendix A.4: a Retry with the token "token" in answer to
// the client Initial of appendix A.2.
TEST(RetryIntegrityTag, RFCExamples) {
  struct Case {
    const char* name;
    protocol::VersionNumber v;
    const char* retry;
    const char* tag;
  };
  const Case cases[] = {
      {"v1", protocol::Version1, "ff000000010008f067a5502a4262b5746f6b656e",
       "04a265ba2eff4d829058fb3f0f2496ba"},
      {"v2", protocol::Version2, "cf6b3343cf0008f067a5502a4262b5746f6b656e",
       "c8646ce8bfe33952d955543665dcc7b6"},
      // Any version but 2 uses the version 1 key (here draft-29's version number).
      {"draft-29", protocol::VersionNumber(0xff00001d), "ff000000010008f067a5502a4262b5746f6b656e",
       "04a265ba2eff4d829058fb3f0f2496ba"},
  };
  auto odcid = protocol::ParseConnectionID(FromHex("8394c8f03e515708"));
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(GetRetryIntegrityTag(FromHex(c.retry), odcid, c.v)), c.tag) << c.name;
  }
  // The tag covers the original destination connection ID.
  auto other = protocol::ParseConnectionID(FromHex("8394c8f03e515709"));
  EXPECT_NE(Hex(GetRetryIntegrityTag(FromHex(cases[0].retry), other, protocol::Version1)),
            cases[0].tag);
}

}  // namespace
}  // namespace quic::handshake
