/*
 * Tests the adapter against the real engine settings: level conversion, configuration cloning, and
 * the process-wide cipher suite pin. The pin is shared by all tests in the process, so each test
 * that sets it must put it back, and misuse that ends the process is run in death tests.
 */
#include "internal/pellix/pellix.h"

#include <gtest/gtest.h>

#include "internal/pellix/cipher_suite.h"
#include "platform/tls/cipher_suite.h"
#include "platform/tls/testpump.h"

namespace quic::pellix {
namespace {

// The conversions work by name, but these checks fix the numeric values too, so a renumbering in
// the engine fails at compile time.
static_assert(int(QUICEncryptionLevelInitial) == 0 && int(QUICEncryptionLevelEarly) == 1 &&
              int(QUICEncryptionLevelHandshake) == 2 && int(QUICEncryptionLevelApplication) == 3);
static_assert(int(QUICNoEvent) == 0 && int(QUICSetReadSecret) == 1 &&
              int(QUICSetWriteSecret) == 2 && int(QUICWriteData) == 3 &&
              int(QUICTransportParameters) == 4 && int(QUICTransportParametersRequired) == 5 &&
              int(QUICRejectedEarlyData) == 6 && int(QUICHandshakeDone) == 7);

TEST(Pellix, EncryptionLevelConversions) {
  struct row {
    protocol::EncryptionLevel quic;
    QUICEncryptionLevel tls;
  };
  // Each row is checked in both directions, which shows that the two conversions are inverses over
  // all four levels.
  for (row r : {row{protocol::EncryptionInitial, QUICEncryptionLevelInitial},
                row{protocol::Encryption0RTT, QUICEncryptionLevelEarly},
                row{protocol::EncryptionHandshake, QUICEncryptionLevelHandshake},
                row{protocol::Encryption1RTT, QUICEncryptionLevelApplication}}) {
    EXPECT_EQ(ToTLSEncryptionLevel(r.quic), r.tls);
    EXPECT_EQ(FromTLSEncryptionLevel(r.tls), r.quic);
  }
  // Casting 9 gives a value no case handles, so control falls through the switch to fatal.
  EXPECT_DEATH(ToTLSEncryptionLevel(protocol::EncryptionLevel(9)),
               "unexpected encryption level: unknown");
  // EXPECT_DEATH matches a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(FromTLSEncryptionLevel(QUICEncryptionLevel(9)),
               "unexpect encryption level: QUICEncryptionLevel\\(9\\)");
}

TEST(Pellix, SetupConfigClonesAndSetsTheQUICSettings) {
  auto base = platform::tls::testing::ServerConfig();
  QUICConfig qc;
  qc.tlsConfig = base;
  int asked = 0;
  // The callbacks capture locals by reference, so qc must not call them after this test returns.
  auto clone = SetupConfigForServer(
      qc, true, [&] { return std::vector<uint8_t>{1}; },
      [&](std::span<const uint8_t>) { return ++asked > 0; });
  // The two pointer checks belong together: the result is a new object, and it is the very one now
  // held by qc.
  EXPECT_NE(clone.get(), base.get());
  EXPECT_EQ(qc.tlsConfig.get(), clone.get());
  EXPECT_EQ(clone->ticketKey, base->ticketKey) << "tickets stay valid across clones";
  EXPECT_TRUE(qc.enableEarlyData);
  EXPECT_EQ(qc.getTicketData(), std::vector<uint8_t>{1});
  // The first call raises asked from 0 to 1, so true shows that the supplied callback itself ran.
  EXPECT_TRUE(qc.accept0RTT({}));

  QUICConfig cq;
  cq.tlsConfig = platform::tls::testing::ClientConfig();
  std::vector<uint8_t> restored;
  auto c = SetupConfigForClient(
      cq, [] { return std::vector<uint8_t>{2}; },
      [&](std::span<const uint8_t> d) { restored.assign(d.begin(), d.end()); });
  EXPECT_EQ(cq.tlsConfig.get(), c.get());
  EXPECT_EQ(cq.getSessionStateData(), std::vector<uint8_t>{2});
  // The span handed over views a temporary vector, so the callback copies the bytes into restored
  // before the call ends.
  cq.setSessionStateData(std::vector<uint8_t>{3});
  EXPECT_EQ(restored, std::vector<uint8_t>{3});
}

TEST(Pellix, SetCipherSuitePinsUntilReset) {
  // The engine reports 0 while nothing is pinned; the checks below depend on starting from that
  // state.
  ASSERT_EQ(platform::tls::PinnedCipherSuite(), 0);
  auto reset = SetCipherSuite(platform::tls::TLS_CHACHA20_POLY1305_SHA256);
  EXPECT_EQ(platform::tls::PinnedCipherSuite(), platform::tls::TLS_CHACHA20_POLY1305_SHA256);
  EXPECT_TRUE(cipherSuitesModified);
  reset();
  EXPECT_EQ(platform::tls::PinnedCipherSuite(), 0);
  EXPECT_FALSE(cipherSuitesModified);
  // After the reset another suite may be pinned; its reset puts back what was there before.
  ASSERT_FALSE(platform::tls::PinCipherSuite(platform::tls::TLS_AES_256_GCM_SHA384));
  // A pin made directly in the engine does not set cipherSuitesModified, so this call succeeds and
  // saves the AES-256 suite as the value to restore.
  auto again = SetCipherSuite(platform::tls::TLS_AES_128_GCM_SHA256);
  EXPECT_EQ(platform::tls::PinnedCipherSuite(), platform::tls::TLS_AES_128_GCM_SHA256);
  again();
  EXPECT_EQ(platform::tls::PinnedCipherSuite(), platform::tls::TLS_AES_256_GCM_SHA384);
  // The reset put the AES-256 pin back, so it is removed here to leave later tests an unpinned
  // engine.
  platform::tls::ResetCipherSuites();
}

TEST(PellixDeathTest, SetCipherSuiteMisuseEndsTheProcess) {
  EXPECT_DEATH(
      {
        auto reset = SetCipherSuite(platform::tls::TLS_CHACHA20_POLY1305_SHA256);
        auto second = SetCipherSuite(platform::tls::TLS_CHACHA20_POLY1305_SHA256);
      },
      "cipher suites modified multiple times without resetting");
  // The id is printed in decimal: 0x1304 is 4864 + 4 = 4868.
  EXPECT_DEATH(SetCipherSuite(0x1304), "unexpected cipher suite: 4868");
  EXPECT_FALSE(cipherSuitesModified) << "the death tests ran in child processes";
}

}  // namespace
}  // namespace quic::pellix
