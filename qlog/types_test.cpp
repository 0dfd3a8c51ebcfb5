/*
 * Checks the texts of IP addresses, transport error codes, versions and out-of-range enumeration
 * values against literal expectations. The address and version tests loop over tables of cases;
 * the others assert directly. The last test also needs a child process, because one of the calls
 * it makes ends the process.
 */
#include "qlog/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quic::qlog {
namespace {

TEST(TypesTest, IPAddressTexts) {
  struct Case {
    std::vector<uint8_t> ip;
    std::string want;
    bool v4;
  };
  const std::vector<Case> cases = {
      {{192, 0, 2, 1}, "192.0.2.1", true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, "127.0.0.1", true},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1", false},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1", false},
      {std::vector<uint8_t>(16, 0), "::", false},
      // A single zero group is not shortened; of two equal runs the first one is.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1", false},
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}, "2001::1:0:0:1:1", false},
      // The longest run wins over an earlier, shorter one.
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1", false},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "2001:db8:0:0:1::", false},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "2001:db8:1::", false},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x12, 0, 0, 0, 0}, "fe80::abcd:12:0:0", false},
  };
  for (const auto& c : cases) {
    // All cases share the two assertions below, so the expected text is added to a failure message
    // to show which case failed.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ipString(c.ip), c.want);
    EXPECT_EQ(isIPv4(c.ip), c.v4);
  }
}

TEST(TypesTest, TransportErrorNames) {
  EXPECT_EQ(transportErrorName(0x0), "no_error");
  EXPECT_EQ(transportErrorName(0xa), "protocol_violation");
  // 0x10 is the last code in the table and 0x11 the first beyond it; 0x128 lies in the crypto
  // error range.
  EXPECT_EQ(transportErrorName(0x10), "no_viable_path");
  EXPECT_EQ(transportErrorName(0x11), "");
  EXPECT_EQ(transportErrorName(0x128), "");
}

TEST(TypesTest, VersionTexts) {
  for (auto [v, want] : {std::pair<uint32_t, std::string>{1, "1"},
                         {0x6b3343cf, "6b3343cf"},
                         {0xff00001d, "ff00001d"},
                         {0x0a0a0a0a, "a0a0a0a"}}) {
    // A new buffer for each case, so that the view compared below holds one value. The expected
    // text includes the quotes of a JSON string.
    json::Buffer out;
    json::Writer w(out);
    writeVersion(w, v);
    EXPECT_EQ(out.view(), "\"" + want + "\"");
  }
}

TEST(TypesTest, TextsOfValuesNoProducerPasses) {
  EXPECT_EQ(packetTypeString(logging::PacketType(8)), "unknown packet type");
  EXPECT_EQ(String(logging::PacketDropReason(11)), "unknown packet drop reason");
  EXPECT_EQ(String(logging::CongestionState(4)), "unknown congestion state");
  EXPECT_EQ(String(keyType(9)), "unknown key type");
  EXPECT_EQ(streamTypeString(logging::StreamType(2)), "unknown stream type");
  // Level 0 gives a text here, but the same level is fatal in encLevelToPacketTypeString below.
  EXPECT_EQ(packetNumberSpaceString(logging::EncryptionLevel(0)), "unknown encryption level");
  // The process-wide qlog writer thread may run already: the child starts afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(encLevelToPacketTypeString(logging::EncryptionLevel(0)), "unknown encryption level");
}

}  // namespace
}  // namespace quic::qlog
