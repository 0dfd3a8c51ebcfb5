/*
 * Checks the derivation of Initial keys and the protection of Initial packets against the worked
 * examples of RFC 9001 and RFC 9369. The first tests call the derivation functions directly and
 * compare secrets, keys, IVs and labels. The packet tests go through NewInitialAEAD: protect seals
 * with one side's sealer, the result must equal the published bytes, and unprotect opens those
 * bytes with the other side's opener. The two sides match because both are built from the same
 * connection ID.
 */
#include "internal/handshake/initial_aead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/handshake/hkdf.h"
#include "platform/base/text.h"
#include "platform/crypto/testutil.h"

namespace quic::handshake {
namespace {

using platform::base::Hex;
using platform::crypto::testing::FromHex;
using protocol::Version1;
using protocol::Version2;
using protocol::VersionNumber;

// The client's first destination connection ID of RFC 9001 appendix A and RFC 9369 appendix A.
protocol::ConnectionID exampleConnID() {
  return protocol::ParseConnectionID(FromHex("8394c8f03e515708"));
}

// The derivation is checked link by link, from secret to packet key and IV to header protection
// key, so the first failing expectation tells which stage went wrong. The rows cover both sides in
// both versions.
TEST(InitialAEAD, KeysOfTheRFCExamples) {
  struct Case {
    const char* name;
    VersionNumber v;
    bool client;
    const char *secret, *key, *iv, *hp;
  };
  const Case cases[] = {
      {"v1 client", Version1, true,
       "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
       "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "9f50449e04a0e810283a1e9933adedd2"},
      {"v1 server", Version1, false,
       "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b",
       "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
       "c206b8d9b9f0f37644430b490eeaa314"},
      {"v2 client", Version2, true,
       "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b",
       "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f",
       "45b95e15235d6f45a6b19cbcb0294ba9"},
      {"v2 server", Version2, false,
       "0263db1782731bf4588e7e4d93b7463907cb8cd8200b5da55a8bd488eafc37c1",
       "82db637861d55e1d011f19ea71d5d2a7", "dd13c276499c0249d3310652",
       "edf6d05c83121201b436e16877593c3a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [clientSecret, serverSecret] = computeSecrets(exampleConnID(), c.v);
    // computeSecrets returns the client's secret first. With the two swapped, a client and a
    // server built from this code would still understand each other, so it takes fixed values to
    // notice.
    const auto& secret = c.client ? clientSecret : serverSecret;
    EXPECT_EQ(Hex(secret), c.secret);
    auto [key, iv] = computeInitialKeyAndIV(secret, c.v);
    EXPECT_EQ(Hex(key), c.key);
    EXPECT_EQ(Hex(iv), c.iv);
    // computeInitialKeyAndIV does not return the header protection key, so it is expanded here
    // from the same secret, with the version's label, an empty context and a length of 16 bytes.
    auto hp = hkdfExpandLabel(platform::crypto::Hash::SHA256, secret, {},
                              hkdfHeaderProtectionLabel(c.v), 16);
    EXPECT_EQ(Hex(hp), c.hp);
  }
}

// A version other than 1 and 2 (here draft-29) is protected like version 1.
TEST(InitialAEAD, OtherVersionsUseVersion1Values) {
  auto draft = computeSecrets(exampleConnID(), VersionNumber(0xff00001d));
  auto v1 = computeSecrets(exampleConnID(), Version1);
  EXPECT_EQ(Hex(draft.first), Hex(v1.first));
  EXPECT_EQ(Hex(draft.second), Hex(v1.second));
  // Equal secrets say nothing about the labels used in the later step from secret to keys, so
  // these are checked on their own.
  EXPECT_EQ(hkdfKeyLabel(VersionNumber(0xff00001d)), "quic key");
  EXPECT_EQ(hkdfHeaderProtectionLabel(VersionNumber(0xff00001d)), "quic hp");
}

// Protects a packet as the packer does: seal the payload behind the header, then apply header
// protection with the sample at the packet-number offset + 4.
std::vector<uint8_t> protect(LongHeaderSealer& sealer, const std::vector<uint8_t>& header,
                             size_t pnLen, protocol::PacketNumber pn,
                             const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> packet = header;
  packet.insert(packet.end(), payload.begin(), payload.end());
  // Makes room for the authentication tag. This has to come before the spans below are taken,
  // because a resize may reallocate the vector and leave them dangling.
  packet.resize(packet.size() + sealer.Overhead());
  std::span<uint8_t> body(packet.data() + header.size(), packet.size() - header.size());
  // Seals in place: the plaintext already lies at the start of body, and the ciphertext and tag
  // overwrite it. The header is the associated data in its unmasked form. In the server example 99
  // payload bytes become 115.
  EXPECT_EQ(sealer.Seal(body, body.first(payload.size()), pn, header), body.size());
  size_t pnOffset = header.size() - pnLen;
  // Must follow Seal, since the sample is ciphertext. It starts 4 bytes after the packet number's
  // start whatever that number's real length, so a receiver can find it before knowing the length.
  // With pnOffset 18 it covers bytes 22 to 37.
  sealer.EncryptHeader(std::span(packet).subspan(pnOffset + 4, 16), packet[0],
                       std::span(packet).subspan(pnOffset, pnLen));
  return packet;
}

// Removes protection as the unpacker does; returns the plaintext payload, or nothing.
std::optional<std::vector<uint8_t>> unprotect(LongHeaderOpener& opener, std::vector<uint8_t> packet,
                                              size_t pnOffset) {
  // packet was taken by value, so working in place leaves the caller's bytes alone. The span stays
  // valid because the vector is not resized below.
  std::span<uint8_t> p(packet);
  // The packet-number length is only known afterwards: unmask 4 bytes, then restore the
  // bytes beyond the real length.
  std::vector<uint8_t> saved(packet.begin() + ptrdiff_t(pnOffset),
                             packet.begin() + ptrdiff_t(pnOffset + 4));
  // The packet must reach at least 20 bytes past pnOffset: 4 for the longest packet number and 16
  // for the sample.
  opener.DecryptHeader(p.subspan(pnOffset + 4, 16), packet[0], p.subspan(pnOffset, 4));
  // The low two bits of the first byte hold the length minus one and make sense only once
  // unmasked: 0xc1 gives 2, 0xc3 gives 4.
  size_t pnLen = (packet[0] & 0x03) + 1;
  // With a 2-byte number at offset 18, bytes 20 and 21 are ciphertext that the unmasking has
  // changed; unless they are put back, Open fails to authenticate. With a 4-byte number nothing is
  // copied.
  std::copy(saved.begin() + ptrdiff_t(pnLen), saved.end(),
            packet.begin() + ptrdiff_t(pnOffset + pnLen));
  protocol::PacketNumber wire = 0;
  // Big-endian: the bytes 00 01 give 1.
  for (size_t i = 0; i < pnLen; i++)
    wire = wire << 8 | packet[pnOffset + i];
  protocol::PacketNumber pn = opener.DecodePacketNumber(wire, protocol::PacketNumberLen(pnLen));
  size_t hdrLen = pnOffset + pnLen;
  // The associated data must be the header exactly as it was sealed, so this has to come after the
  // first byte and the packet number are unmasked.
  auto n = opener.Open(p.subspan(hdrLen), p.subspan(hdrLen), pn, p.first(hdrLen));
  if (!n.ok()) return std::nullopt;
  return std::vector<uint8_t>(packet.begin() + ptrdiff_t(hdrLen),
                              packet.begin() + ptrdiff_t(hdrLen + *n));
}

// RFC 9001 appendix A.3 and RFC 9369 appendix A.3: the server's Initial (ServerHello).
const char* serverHelloPayload =
    "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a04"
    "5a1200130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32b"
    "b9da1a002b00020304";

// The keys do not come from the connection IDs in these headers: the destination ID there is empty
// and the source ID is f067a5502a4262b5, while both sides derive from the client's first
// destination ID.
TEST(InitialAEAD, ServerInitialPacketsOfTheRFCExamples) {
  struct Case {
    const char* name;
    VersionNumber v;
    // The header before protection, ending in the packet number. Its length field 0x4075 stands
    // for 117 bytes: 2 of packet number, 99 of payload and 16 of tag.
    const char* header;
    const char* packet;
  };
  const Case cases[] = {
      {"v1", Version1, "c1000000010008f067a5502a4262b50040750001",
       "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c6979"
       "7554780bb38cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3b"
       "ded74b562bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc4215840"
       "7dd074ee"},
      {"v2", Version2, "d16b3343cf0008f067a5502a4262b50040750001",
       "dc6b3343cf0008f067a5502a4262b5004075d92faaf16f05d8a4398c47089698baeea26b91eb761d9b89237b"
       "bf87263017915358230035f7fd3945d88965cf17f9af6e16886c61bfc703106fbaf3cb4cfa52382dd16a393e"
       "42757507698075b2c984c707f0a0812d8cd5a6881eaf21ceda98f4bd23f6fe1a3e2c43edd9ce7ca84bed8521"
       "e2e140"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = NewInitialAEAD(exampleConnID(), protocol::PerspectiveServer, c.v);
    // The packet number length 2 and the number 1 must agree with the header, which ends in 0001
    // and has 01 as the low bits of its first byte; protect does not check this.
    auto packet = protect(*server.sealer, FromHex(c.header), 2, 1, FromHex(serverHelloPayload));
    EXPECT_EQ(Hex(packet), c.packet);

    auto client = NewInitialAEAD(exampleConnID(), protocol::PerspectiveClient, c.v);
    // The opener gets the RFC's packet rather than the one sealed above, so it is tested
    // independently of the sealer. The packet number starts at 18, 2 bytes before the end of the
    // 20-byte header.
    auto payload = unprotect(*client.opener, FromHex(c.packet), 18);
    EXPECT_TRUE(payload.has_value() && Hex(*payload) == serverHelloPayload);
  }
}

// RFC 9001 appendix A.2 and RFC 9369 appendix A.2: the client's first Initial, a CRYPTO frame
// with the ClientHello padded to 1162 bytes, packet number 2 in 4 bytes.
const char* clientHelloCryptoFrame =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c0000"
    "0413011302010000c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017"
    "001800100007000504616c706e000500050100000000003300260024001d00209370b2c9caa47fbabaf4559f"
    "edba753de171fa71f50f1ce15d43e994ec74d748002b0003020304000d0010000e0403050306030203080408"
    "050806002d00020101001c00024001003900320408ffffffffffffffff05048000ffff07048000ffff080110"
    "0104800075300901100f088394c8f03e51570806048000ffff";

// Against the plain header in the test below, the first byte 0xc3 has become 0xc0 and the packet
// number 00000002 has become 7b9aec34; the 17 bytes between them are unchanged.
const char* clientInitialV1 =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d"
    "92ec356c0bab7df5976d27cd449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad"
    "67500cadb8e7378c8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df621230c83711"
    "b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5457afd84d05dfffdb20392844ae81215"
    "4682e9cf012f9021a6f0be17ddd0c2084dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948"
    "838a3aec4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3485e8a94dc250ae3"
    "fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db059ae0648db2f64264ed5e39be2e20d82df566da"
    "8dd5998ccabdae053060ae6c7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556be52afe3f565636ad1b17d50"
    "8b73d8743eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3e7fe942b330407abf8"
    "2a4ed7c1b311663ac69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00f064c99e"
    "3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632291d6a418211cc2962e20fe47feb3edf"
    "330f2c603a9d48c0fcb5699dbfe5896425c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2"
    "c25e50fd14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ffef132eef2fa09346"
    "aee33c28eb130ff28f5b766953334113211996d20011a198e3fc433f9f2541010ae17c1bf202580f6047472f"
    "b36857fe843b19f5984009ddc324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77fcb2c0e0eb605cb0504db8763"
    "2cf3d8b4dae6e705769d1de354270123cb11450efc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d06"
    "9fc33bd801b03adea2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e72404790a21810"
    "14f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2162f40a29f0c3c8745c0f50fba3852e5"
    "66d44575c29d39a03f0cda721984b6f440591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b6"
    "5bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e8f2e6ff5800175f1"
    "13253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8"
    "078cdfcb3868263ff8f0940054da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9f96f3ca9ec1dde434da7d2d3"
    "92b905ddf3d1f9af93d1af5950bd493f5aa731b4056df31bd267b6b90a079831aaf579be0a39013137aac6d4"
    "04f518cfd46840647e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241e221af44"
    "860018ab0856972e194cd934";

// Here 0xd3 has become 0xd7 and the packet number a0c95e82. Besides the version field, the type
// bits of the first byte differ from version 1: an Initial is type 1 in version 2 and type 0 in
// version 1.
const char* clientInitialV2 =
    "d76b3343cf088394c8f03e5157080000449ea0c95e82ffe67b6abcdb4298b485dd04de806071bf03dceebfa1"
    "62e75d6c96058bdbfb127cdfcbf903388e99ad049f9a3dd4425ae4d0992cfff18ecf0fdb5a842d09747052f1"
    "7ac2053d21f57c5d250f2c4f0e0202b70785b7946e992e58a59ac52dea6774d4f03b55545243cf1a12834e3f"
    "249a78d395e0d18f4d766004f1a2674802a747eaa901c3f10cda5500cb9122faa9f1df66c392079a1b40f0de"
    "1c6054196a11cbea40afb6ef5253cd6818f6625efce3b6def6ba7e4b37a40f7732e093daa7d52190935b8da5"
    "8976ff3312ae50b187c1433c0f028edcc4c2838b6a9bfc226ca4b4530e7a4ccee1bfa2a3d396ae5a3fb51238"
    "4b2fdd851f784a65e03f2c4fbe11a53c7777c023462239dd6f7521a3f6c7d5dd3ec9b3f233773d4b46d23cc3"
    "75eb198c63301c21801f6520bcfb7966fc49b393f0061d974a2706df8c4a9449f11d7f3d2dcbb90c6b877045"
    "636e7c0c0fe4eb0f697545460c806910d2c355f1d253bc9d2452aaa549e27a1fac7cf4ed77f322e8fa894b6a"
    "83810a34b361901751a6f5eb65a0326e07de7c1216ccce2d0193f958bb3850a833f7ae432b65bc5a53975c15"
    "5aa4bcb4f7b2c4e54df16efaf6ddea94e2c50b4cd1dfe06017e0e9d02900cffe1935e0491d77ffb4fdf85290"
    "fdd893d577b1131a610ef6a5c32b2ee0293617a37cbb08b847741c3b8017c25ca9052ca1079d8b78aebd4787"
    "6d330a30f6a8c6d61dd1ab5589329de714d19d61370f8149748c72f132f0fc99f34d766c6938597040d8f9e2"
    "bb522ff99c63a344d6a2ae8aa8e51b7b90a4a806105fcbca31506c446151adfeceb51b91abfe43960977c874"
    "71cf9ad4074d30e10d6a7f03c63bd5d4317f68ff325ba3bd80bf4dc8b52a0ba031758022eb025cdd770b44d6"
    "d6cf0670f4e990b22347a7db848265e3e5eb72dfe8299ad7481a408322cac55786e52f633b2fb6b614eaed18"
    "d703dd84045a274ae8bfa73379661388d6991fe39b0d93debb41700b41f90a15c4d526250235ddcd6776fc77"
    "bc97e7a417ebcb31600d01e57f32162a8560cacc7e27a096d37a1a86952ec71bd89a3e9a30a2a26162984d77"
    "40f81193e8238e61f6b5b984d4d3dfa033c1bb7e4f0037febf406d91c0dccf32acf423cfa1e7071010d3f270"
    "121b493ce85054ef58bada42310138fe081adb04e2bd901f2f13458b3d6758158197107c14ebb193230cd115"
    "7380aa79cae1374a7c1e5bbcb80ee23e06ebfde206bfb0fcbc0edc4ebec309661bdd908d532eb0c6adc38b7c"
    "a7331dce8dfce39ab71e7c32d318d136b6100671a1ae6a6600e3899f31f0eed19e3417d134b90c9058f8632c"
    "798d4490da4987307cba922d61c39805d072b589bd52fdf1e86215c2d54e6670e07383a27bbffb5addf47d66"
    "aa85a0c6f9f32e59d85a44dd5d3b22dc2be80919b490437ae4f36a0ae55edf1d0b5cb4e9a3ecabee93dfc6e3"
    "8d209d0fa6536d27a5d6fbb17641cde27525d61093f1b28072d111b2b4ae5f89d5974ee12e5cf7d5da4d6a31"
    "123041f33e61407e76cffcdcfd7e19ba58cf4b536f4c4938ae79324dc402894b44faf8afbab35282ab659d13"
    "c93f70412e85cb199a37ddec600545473cfb5a05e08d0b209973b2172b4d21fb69745a262ccde96ba18b2faa"
    "745b6fe189cf772a9f84cbfc";

TEST(InitialAEAD, ClientInitialPacketsOfTheRFCExamples) {
  auto payload = FromHex(clientHelloCryptoFrame);
  // The added bytes are zero, and a zero byte is a PADDING frame in QUIC. The CRYPTO frame takes
  // 245 bytes, 4 of type, offset and length and 241 (0xf1) of data, so 917 bytes of padding
  // follow.
  payload.resize(1162);
  struct Case {
    const char* name;
    VersionNumber v;
    const char* header;
    std::string packet;
  };
  const Case cases[] = {
      {"v1", Version1, "c300000001088394c8f03e5157080000449e00000002", clientInitialV1},
      {"v2", Version2, "d36b3343cf088394c8f03e5157080000449e00000002", clientInitialV2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewInitialAEAD(exampleConnID(), protocol::PerspectiveClient, c.v);
    auto packet = protect(*client.sealer, FromHex(c.header), 4, 2, payload);
    // 22 bytes of header, 1162 of payload and 16 of tag. QUIC requires a client to send its
    // Initial packets in datagrams of at least 1200 bytes.
    EXPECT_EQ(packet.size(), 1200u);
    EXPECT_EQ(Hex(packet), c.packet);

    auto server = NewInitialAEAD(exampleConnID(), protocol::PerspectiveServer, c.v);
    // The offset is 18 again, now as 22 header bytes less a 4-byte packet number. In this case
    // unprotect has no bytes to restore, unlike with the server's packets.
    auto opened = unprotect(*server.opener, FromHex(c.packet), 18);
    EXPECT_TRUE(opened.has_value() && *opened == payload);
  }
}

}  // namespace
}  // namespace quic::handshake
