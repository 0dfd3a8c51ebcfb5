/*
 * Exercises the two parsers and withoutEarlyData, first on a ClientHello produced by the engine's
 * own client, then on messages assembled by hand. The builders compute the outer lengths, so a
 * case lists just its extensions and puts any damage inside their data. ClientHello failures are
 * mostly matched by alert code, while ticket failures only need to be errors.
 */
#include "platform/tls/handshake_message.h"

#include <gtest/gtest.h>

#include "platform/base/bigendian.h"
#include "platform/tls/alert.h"
#include "platform/tls/testpump.h"

namespace platform::tls {
namespace {

struct ext {
  uint16_t type;
  std::vector<uint8_t> data;
};

// Leaves out the block's own length, which the message builders add, and does not reject repeated
// types, so a test can build a ClientHello that must be refused.
std::vector<uint8_t> block(const std::vector<ext>& exts) {
  std::vector<uint8_t> b;
  for (const auto& e : exts) {
    base::AppendBE16(b, e.type);
    base::AppendBE16(b, uint16_t(e.data.size()));
    b.insert(b.end(), e.data.begin(), e.data.end());
  }
  return b;
}

// A ClientHello body with the given extensions.
std::vector<uint8_t> clientHello(const std::vector<ext>& exts) {
  std::vector<uint8_t> b = {0x03, 0x03};
  // Growing the vector keeps the two version bytes and zero-fills the 32 after them.
  b.resize(2 + 32);        // random
  b.push_back(0);          // legacy_session_id
  // The prefix counts bytes, not suites: one suite takes 2.
  base::AppendBE16(b, 2);  // cipher_suites
  base::AppendBE16(b, 0x1301);
  b.push_back(1);  // legacy_compression_methods
  b.push_back(0);
  auto e = block(exts);
  // Written even for an empty list, because parseClientHello refuses a body without an extension
  // block length.
  base::AppendBE16(b, uint16_t(e.size()));
  b.insert(b.end(), e.begin(), e.end());
  return b;
}

// A whole NewSessionTicket message.
std::vector<uint8_t> newSessionTicket(const std::vector<uint8_t>& ticket,
                                      const std::vector<ext>& exts) {
  std::vector<uint8_t> body;
  base::AppendBE32(body, 7200);  // lifetime
  base::AppendBE32(body, 1234);  // age_add
  body.push_back(1);             // nonce
  body.push_back(0);
  base::AppendBE16(body, uint16_t(ticket.size()));
  body.insert(body.end(), ticket.begin(), ticket.end());
  auto e = block(exts);
  base::AppendBE16(body, uint16_t(e.size()));
  body.insert(body.end(), e.begin(), e.end());
  // The top byte of the 24-bit length is fixed at 0, so the body must stay below 65536 bytes.
  std::vector<uint8_t> msg = {msgNewSessionTicket, 0, uint8_t(body.size() >> 8),
                              uint8_t(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// Gives 0 for an error that is not an AlertError, which then fails the comparison with the
// expected alert.
uint8_t alertOf(const base::Error& e) {
  const auto* a = base::As<AlertError>(e);
  return a ? a->alert : 0;
}

TEST(ParseClientHello, RealClientHello) {
  // What the engine's client sends.
  testing::Endpoint c;
  QUICConfig qc;
  qc.tlsConfig = testing::ClientConfig();
  c.conn = QUICClient(qc);
  c.params = {0x0a, 0x0b};
  // Set before Start, so that Start runs the handshake and writes the ClientHello; without
  // parameters it would only queue a request for them.
  c.Call([&] { return c.conn->SetTransportParameters(c.params); });
  c.Call([&] { return c.conn->Start({}); });
  ASSERT_FALSE(c.err);
  const auto& msg = c.outbox.at(0).second;
  ASSERT_EQ(msg[0], msgClientHello);
  std::span<const uint8_t> body = std::span(msg).subspan(4);
  auto f = parseClientHello(body);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->serverName, "localhost");
  EXPECT_TRUE(f->hasALPN);
  EXPECT_EQ(f->alpn, std::vector<std::string>{"h3"});
  EXPECT_TRUE(f->hasTransportParameters);
  // Copied into a vector because std::span has no operator==.
  EXPECT_EQ(std::vector<uint8_t>(f->transportParameters.begin(), f->transportParameters.end()),
            c.params);
  EXPECT_FALSE(f->hasEarlyData);
  EXPECT_TRUE(f->pskIdentity.empty());
  // Cut short anywhere, it is an error, never a read past the end.
  for (size_t n = 0; n < body.size(); n++) {
    auto t = parseClientHello(body.first(n));
    ASSERT_FALSE(t) << n;
    // A cut always breaks a fixed field or an outer length before the extensions are split, so the
    // alert is decode_error throughout.
    EXPECT_EQ(alertOf(t.error()), AlertDecodeError);
  }
}

TEST(ParseClientHello, Extensions) {
  // List length 6, then two names, each with a 1-byte length.
  const std::vector<uint8_t> alpn = {0, 6, 2, 'h', '3', 2, 'h', '2'};
  // The list length 7 covers a 2-byte length, the identity 0xee and a 4-byte age; the last two
  // bytes are an empty binder list.
  const std::vector<uint8_t> psk = {0, 7, 0, 1, 0xee, 0,
                                    0, 0, 1, 0, 0};  // one identity, no binders
  struct row {
    const char* name;
    std::vector<ext> exts;
    uint8_t alert;  // 0: parses
  };
  // Each failing row is built to trip one check. In the last one the list claims 5 bytes where 4
  // follow, so the outer length fails before the name's length of 9 is looked at.
  const std::vector<row> rows = {
      {"nothing", {}, 0},
      {"all",
       {{extALPN, alpn},
        {extQUICTransportParameters, {}},
        {extEarlyData, {}},
        {extPreSharedKey, psk}},
       0},
      {"repeated extension", {{extALPN, alpn}, {extALPN, alpn}}, AlertIllegalParameter},
      {"empty protocol name", {{extALPN, {0, 3, 0, 1, 'x'}}}, AlertDecodeError},
      {"empty protocol list", {{extALPN, {0, 0}}}, AlertDecodeError},
      {"protocol list longer than the extension",
       {{extALPN, {0, 9, 2, 'h', '3'}}},
       AlertDecodeError},
      {"trailing bytes after the protocol list",
       {{extALPN, {0, 3, 2, 'h', '3', 0}}},
       AlertDecodeError},
      {"empty PSK identity", {{extPreSharedKey, {0, 6, 0, 0, 0, 0, 0, 0}}}, AlertDecodeError},
      {"PSK identity without age", {{extPreSharedKey, {0, 3, 0, 1, 0xee}}}, AlertDecodeError},
      {"server name list cut short", {{extServerName, {0, 5, 0, 0, 9, 'a'}}}, AlertDecodeError},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The message is a temporary, so the spans in f must not be read after this statement; the
    // loop looks only at success and the error.
    auto f = parseClientHello(clientHello(r.exts));
    if (r.alert) {
      ASSERT_FALSE(f);
      EXPECT_EQ(alertOf(f.error()), r.alert) << f.error().message();
      continue;
    }
    ASSERT_TRUE(f) << f.error().message();
  }
  // Picks the "all" row by index, so a row added before it would break the checks below.
  const auto all = clientHello(rows[1].exts);  // the fields view into it
  auto f = parseClientHello(all);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->alpn, (std::vector<std::string>{"h3", "h2"}));
  EXPECT_TRUE(f->hasTransportParameters);
  EXPECT_TRUE(f->transportParameters.empty());
  EXPECT_TRUE(f->hasEarlyData);
  EXPECT_EQ(std::vector<uint8_t>(f->pskIdentity.begin(), f->pskIdentity.end()),
            std::vector<uint8_t>{0xee});
  // Trailing bytes after the extension block.
  auto ch = clientHello({});
  // The first row shows that this ClientHello parses without the extra byte, so that byte alone
  // causes the error.
  ch.push_back(0);
  EXPECT_FALSE(parseClientHello(ch));
}

TEST(NewSessionTicket, ParseAndRemoveEarlyData) {
  const std::vector<uint8_t> ticket = {1, 2, 3, 4};
  const ext early{extEarlyData, {0xff, 0xff, 0xff, 0xff}};
  const ext other{0x1234, {9, 9}};
  // The unrelated extension is there to show that removal keeps it.
  auto msg = newSessionTicket(ticket, {other, early});
  auto f = parseNewSessionTicket(std::span(msg).subspan(4));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(std::vector<uint8_t>(f->ticket.begin(), f->ticket.end()), ticket);
  EXPECT_EQ(f->maxEarlyDataSize, 0xffffffffu);

  auto stripped = withoutEarlyData(msg);
  ASSERT_TRUE(stripped) << stripped.error().message();
  // Comparing with a freshly built message checks both adjusted lengths too: the body goes from 32
  // to 24 bytes and the extension block from 14 to 6.
  EXPECT_EQ(*stripped, newSessionTicket(ticket, {other}));
  auto g = parseNewSessionTicket(std::span(*stripped).subspan(4));
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->maxEarlyDataSize);
  // Without early_data: unchanged.
  EXPECT_EQ(*withoutEarlyData(*stripped), *stripped);

  // Malformed: every truncation, a wrong message length, a bad early_data size.
  for (size_t n = 4; n < msg.size(); n++) {
    // Starting at n = 4 keeps n - 4 from wrapping and leaves the header whole, so withoutEarlyData
    // sees a stated length larger than what follows.
    EXPECT_FALSE(parseNewSessionTicket(std::span(msg).subspan(4, n - 4))) << n;
    EXPECT_FALSE(withoutEarlyData(std::span(msg).first(n))) << n;
  }
  auto badLen = msg;
  // The body is 32 bytes long, so the low length byte becomes 33 without a carry.
  badLen[3]++;
  EXPECT_FALSE(withoutEarlyData(badLen));
  // The extension itself is well formed; only the 4-byte size check in parseNewSessionTicket
  // refuses it.
  auto badEarly = newSessionTicket(ticket, {{extEarlyData, {1, 2}}});
  EXPECT_FALSE(parseNewSessionTicket(std::span(badEarly).subspan(4)));
  auto emptyTicket = newSessionTicket({}, {});
  EXPECT_FALSE(parseNewSessionTicket(std::span(emptyTicket).subspan(4))) << "an empty ticket";
}

}  // namespace
}  // namespace platform::tls
