/*
 * Pins the exact text of each connection-ending error and how it answers Is, As, timeout and
 * temporary. The first tests work on the concrete structs; the later ones store them in an Error,
 * so that matching and classification are exercised through the type-erased value as callers see
 * it.
 */
#include "internal/qerr/errors.h"

#include <gtest/gtest.h>

namespace quic::qerr {
namespace {

TEST(TransportErrorCode, Names) {
  // The rows sit on the edges of the ranges: 0x10 is the last named code and 0x11 the first
  // unknown one, while 0x100 and 0x1ff bound the crypto codes and 0x200 falls just past them.
  const std::pair<uint64_t, const char*> cases[] = {
      {0x0, "NO_ERROR"},
      {0x7, "FRAME_ENCODING_ERROR"},
      {0xc, "APPLICATION_ERROR"},
      {0x10, "NO_VIABLE_PATH"},
      {0x100, "CRYPTO_ERROR 0x100"},
      {0x12a, "CRYPTO_ERROR 0x12a"},
      {0x1ff, "CRYPTO_ERROR 0x1ff"},
      {0x11, "unknown error code: 0x11"},
      {0x200, "unknown error code: 0x200"},
      // The whole code is printed, not only its low 16 bits (which would read 0x1).
      {0x10001, "unknown error code: 0x10001"},
  };
  for (const auto& [code, name] : cases)
    EXPECT_EQ(TransportErrorCode(code).String(), name);
  EXPECT_TRUE(TransportErrorCode(0x100).IsCryptoError());
  EXPECT_FALSE(TransportErrorCode(0x200).IsCryptoError());
  EXPECT_EQ(TransportErrorCode(0x7).Message(), "");
  EXPECT_FALSE(TransportErrorCode(0x12a).Message().empty());
}

TEST(TransportError, Texts) {
  TransportError overflow{.FrameType = 0x8,
                          .ErrorCode = FrameEncodingError,
                          .ErrorMessage = "stream data overflows maximum offset"};
  EXPECT_EQ(overflow.message(),
            "FRAME_ENCODING_ERROR (local) (frame type: 0x8): stream data overflows maximum offset");

  // NoError has no text of its own, no wrapped error and no frame type, so every optional part
  // drops out, including the colon.
  TransportError peerClose{.Remote = true, .ErrorCode = NoError};
  EXPECT_EQ(peerClose.message(), "NO_ERROR (remote)");

  // A crypto error without message takes the wrapped error's text, else the alert's text.
  TransportError crypto = NewLocalCryptoError(42, nullptr);
  // Alert 42 is 0x2a, hence 0x12a. The expected text calls Message itself, so the test doesn't
  // depend on the wording of the GnuTLS alert name.
  EXPECT_EQ(crypto.message(), "CRYPTO_ERROR 0x12a (local): " + TransportErrorCode(0x12a).Message());
  TransportError wrapped = NewLocalCryptoError(40, NewError("tls: handshake failure"));
  EXPECT_EQ(wrapped.message(), "CRYPTO_ERROR 0x128 (local): tls: handshake failure");
}

TEST(TransportError, UnwrapsTLSErrorAndMatchesClosed) {
  const Error tlsErr = NewError("bad record");
  Error e = NewLocalCryptoError(20, tlsErr);
  // The TLS error is found through unwrap, whereas ErrClosed is matched by the struct's own is
  // method; neither may hide the other.
  EXPECT_TRUE(Is(e, tlsErr));
  EXPECT_TRUE(Is(e, ErrClosed));
  const TransportError* te = As<TransportError>(e);
  ASSERT_NE(te, nullptr);
  // 0x100 + 20 = 0x114.
  EXPECT_EQ(te->ErrorCode, 0x114u);
}

TEST(ApplicationError, Texts) {
  EXPECT_EQ((ApplicationError{.Remote = true, .ErrorCode = 0x100}).message(),
            "Application error 0x100 (remote)");
  EXPECT_EQ((ApplicationError{.ErrorCode = 0x10c, .ErrorMessage = "bye"}).message(),
            "Application error 0x10c (local): bye");
}

TEST(ConnectionEndingErrors, TextsAndClassification) {
  Error idle = IdleTimeoutError{};
  Error handshake = HandshakeTimeoutError{};
  // Bytes 0 to 15 make each hex pair distinct, so a swapped or dropped byte or a lost leading zero
  // would show in the text.
  StatelessResetError reset;
  for (int i = 0; i < 16; i++)
    reset.Token[i] = uint8_t(i);
  Error resetErr = reset;
  Error vn = VersionNegotiationError{{protocol::Version1, protocol::Version2}, {0x1a2a3a4a}};

  EXPECT_EQ(idle.message(), "timeout: no recent network activity");
  EXPECT_EQ(handshake.message(), "timeout: handshake did not complete in time");
  EXPECT_EQ(resetErr.message(),
            "received a stateless reset with token 000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(vn.message(),
            "no compatible QUIC version found (we support [v1 v2], server offered [0x1a2a3a4a])");

  EXPECT_TRUE(idle.timeout());
  EXPECT_FALSE(idle.temporary());
  EXPECT_TRUE(handshake.timeout());
  EXPECT_FALSE(resetErr.timeout());
  EXPECT_TRUE(resetErr.temporary());

  // The ErrEOF check guards against an is method that accepts every target.
  for (const Error& e : {idle, handshake, resetErr, vn, Error(ApplicationError{})}) {
    EXPECT_TRUE(Is(e, ErrClosed)) << e.message();
    EXPECT_FALSE(Is(e, ErrEOF)) << e.message();
  }
  // As must still find the concrete type beneath the added context.
  EXPECT_NE(As<IdleTimeoutError>(Wrap(idle, "ctx")), nullptr);
}

}  // namespace
}  // namespace quic::qerr
