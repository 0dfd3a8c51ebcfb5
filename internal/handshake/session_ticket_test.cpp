/*
 * Tests the session data kept for 0-RTT, first as bytes and then through the handshake code that
 * uses it. The early tests marshal a sessionTicket, read it back and break it in different places.
 * The later ones hand such data to a server's accept0RTT and to a client's session-state handler,
 * and judge the outcome by the return value, the captured log lines and the RTTStats object passed
 * in. Most table rows start from valid data and change one thing.
 */
#include "internal/handshake/session_ticket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/handshake/crypto_setup_impl.h"
#include "internal/handshake/testpump.h"
#include "platform/tls/testpump.h"
#include "quicvarint/varint.h"

namespace quic::handshake {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

wire::TransportParameters serverParams() { return testing::ServerParams(testing::Pair().connID); }

// The default of 30ms is the value that the accepting rows below expect in the log and in the RTT
// statistics.
std::vector<uint8_t> ticketData(const wire::TransportParameters& tp,
                                std::chrono::nanoseconds rtt = 30ms) {
  return sessionTicket{.Parameters = tp, .RTT = rtt}.Marshal();
}

TEST(SessionTicket, MarshalThenUnmarshal) {
  wire::TransportParameters tp = serverParams();
  tp.MaxDatagramFrameSize = 1200;
  sessionTicket t{.Parameters = tp, .RTT = 1999900ns};  // 1999.9 µs
  std::vector<uint8_t> b = t.Marshal();
  // Revision 3, then 1999 µs as a 2-byte varint.
  ASSERT_GE(b.size(), 3u);
  EXPECT_EQ(b[0], 3);
  // 1999 is 0x7cf: the high byte 0x07 with the 2-byte varint prefix 0x40 gives 0x47, and the low
  // byte is 0xcf.
  EXPECT_EQ(b[1], 0x40 | (1999 >> 8));
  EXPECT_EQ(b[2], 1999 & 0xff);

  sessionTicket back;
  // An Error is true when something failed, so ASSERT_FALSE means success here and below.
  ASSERT_FALSE(back.Unmarshal(b));
  // The 900 ns beyond the last whole microsecond are lost in the encoding.
  EXPECT_EQ(back.RTT, 1999us);
  const wire::TransportParameters& p = back.Parameters;
  EXPECT_EQ(p.InitialMaxStreamDataBidiLocal, tp.InitialMaxStreamDataBidiLocal);
  EXPECT_EQ(p.InitialMaxStreamDataBidiRemote, tp.InitialMaxStreamDataBidiRemote);
  EXPECT_EQ(p.InitialMaxStreamDataUni, tp.InitialMaxStreamDataUni);
  EXPECT_EQ(p.InitialMaxData, tp.InitialMaxData);
  EXPECT_EQ(p.MaxBidiStreamNum, tp.MaxBidiStreamNum);
  EXPECT_EQ(p.MaxUniStreamNum, tp.MaxUniStreamNum);
  EXPECT_EQ(p.ActiveConnectionIDLimit, tp.ActiveConnectionIDLimit);
  EXPECT_EQ(p.MaxDatagramFrameSize, 1200);
}

TEST(SessionTicket, UnmarshalErrors) {
  std::vector<uint8_t> valid = ticketData(serverParams());
  std::vector<uint8_t> rev2 = valid;
  // The revision is a one-byte varint, so overwriting the first byte changes it and leaves the
  // rest of the data valid.
  rev2[0] = 2;
  struct row {
    const char* name;
    std::vector<uint8_t> data;
    std::string err;  // a prefix
  };
  // The rows stop the parser one field later each time. 0x40 announces a 2-byte varint whose
  // second byte is absent, while 0x1e is a complete RTT of 30 µs with no parameters after it.
  const row rows[] = {
      {"empty", {}, "failed to read session ticket revision"},
      {"revision 2", rev2, "unknown session ticket revision: 2"},
      {"no RTT", {3}, "failed to read RTT"},
      {"RTT cut short", {3, 0x40}, "failed to read RTT"},
      {"no parameters",
       {3, 0x1e},
       "unmarshaling transport parameters from session ticket failed: "},
      {"parameters cut short", std::vector<uint8_t>(valid.begin(), valid.end() - 1),
       "unmarshaling transport parameters from session ticket failed: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A recognisable RTT is set beforehand, so that a write by a failing Unmarshal would show.
    sessionTicket t{.RTT = 5ms};
    Error err = t.Unmarshal(r.data);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().substr(0, r.err.size()), r.err) << err.message();
    EXPECT_EQ(t.RTT, 5ms) << "unchanged on error";
  }
}

// The server's decision on a client's early data, given the data of the ticket it resumes.
TEST(SessionTicket, ServerAccepts0RTTOnlyWithParametersThatStillHold) {
  wire::TransportParameters own = serverParams();
  own.MaxDatagramFrameSize = 1200;
  // Builds the data of a ticket issued when the server's parameters differed from own by the given
  // change. The change applies to the past, so adding 1 here means that the server has lowered the
  // limit since.
  auto remembered = [&](auto change) {
    wire::TransportParameters tp = own;
    change(tp);
    return ticketData(tp);
  };
  const std::string changed = "Transport parameters changed. Rejecting 0-RTT.";
  const std::string accepted = "Accepting 0-RTT. Restoring RTT from session ticket: 30ms";
  std::vector<uint8_t> rev2 = ticketData(own);
  rev2[0] = 2;
  struct row {
    const char* name;
    std::vector<uint8_t> data;
    bool allow0RTT;
    bool accept;
    std::string log;
  };
  // A limit that stayed the same or grew keeps 0-RTT possible, and a lowered one refuses it. The
  // active connection ID limit is stricter: even raising it leads to a refusal. The last row shows
  // that changed parameters are reported ahead of 0-RTT being off.
  const row rows[] = {
      {"unchanged", ticketData(own), true, true, accepted},
      {"revision 2", rev2, true, false,
       "Unmarshalling transport parameters from session ticket failed: unknown session ticket "
       "revision: 2"},
      {"initial_max_data lowered since", remembered([](auto& tp) { tp.InitialMaxData += 1; }), true,
       false, changed},
      {"limits raised since", remembered([](auto& tp) {
         tp.InitialMaxData -= 1;
         tp.InitialMaxStreamDataUni -= 1;
         tp.MaxBidiStreamNum = tp.MaxBidiStreamNum - 1;
       }),
       true, true, accepted},
      {"stream limit lowered since",
       remembered([](auto& tp) { tp.MaxUniStreamNum = tp.MaxUniStreamNum + 1; }), true, false,
       changed},
      {"active_connection_id_limit raised since",
       remembered([](auto& tp) { tp.ActiveConnectionIDLimit -= 1; }), true, false, changed},
      {"issued without datagrams",
       remembered([](auto& tp) { tp.MaxDatagramFrameSize = protocol::InvalidByteCount; }), true,
       true, accepted},
      {"datagram size lowered since", remembered([](auto& tp) { tp.MaxDatagramFrameSize = 1201; }),
       true, false, changed},
      {"datagram size raised since", remembered([](auto& tp) { tp.MaxDatagramFrameSize = 1199; }),
       true, true, accepted},
      {"0-RTT off", ticketData(own), false, false, "0-RTT not allowed. Rejecting 0-RTT."},
      {"0-RTT off and parameters changed", remembered([](auto& tp) { tp.InitialMaxData += 1; }),
       false, false, changed},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::LogCapture log;
    utils::RTTStats rtt;
    auto cs = newCryptoSetup(testing::Pair().connID, own, rtt, nullptr, log.logger,
                             protocol::PerspectiveServer, protocol::Version1);
    cs->allow0RTT = r.allow0RTT;
    EXPECT_EQ(cs->accept0RTT(r.data), r.accept);
    // Exactly one line is expected, so a decision that logged two reasons would fail.
    EXPECT_THAT(log.Lines(), ElementsAre(r.log));
    // The statistics are new for each row, so 0ms shows that a refused ticket did not seed them.
    EXPECT_EQ(rtt.SmoothedRTT(), r.accept ? 30ms : 0ms);
  }
  // Without datagram support now, a ticket issued with it is refused; one without is not.
  own.MaxDatagramFrameSize = protocol::InvalidByteCount;
  // own is captured by reference, so remembered now starts from the parameters without datagrams,
  // and its change decides what the ticket says about them.
  for (bool ticketHadDatagrams : {true, false}) {
    SCOPED_TRACE(ticketHadDatagrams);
    utils::RTTStats rtt;
    auto cs = newCryptoSetup(testing::Pair().connID, own, rtt, nullptr, {},
                             protocol::PerspectiveServer, protocol::Version1);
    cs->allow0RTT = true;
    EXPECT_EQ(cs->accept0RTT(remembered([&](auto& tp) {
      tp.MaxDatagramFrameSize = ticketHadDatagrams ? 1200 : protocol::InvalidByteCount;
    })),
              !ticketHadDatagrams);
  }
}

TEST(SessionTicket, AcceptedRTTDoesNotReplaceAMeasurement) {
  utils::RTTStats rtt;
  // One real sample makes the smoothed RTT 10ms before the ticket's 30ms arrives. The ticket is
  // still accepted, but its older value must not win over a measurement.
  rtt.UpdateRTT(10ms, 0ms, monotime{});
  auto cs = newCryptoSetup(testing::Pair().connID, serverParams(), rtt, nullptr, {},
                           protocol::PerspectiveServer, protocol::Version1);
  cs->allow0RTT = true;
  EXPECT_TRUE(cs->accept0RTT(ticketData(serverParams(), 30ms)));
  EXPECT_EQ(rtt.SmoothedRTT(), 10ms);
}

// The client's session-state data: the same layout, its own revision check.
TEST(SessionTicket, ClientRestoresSessionState) {
  wire::TransportParameters server = serverParams();
  std::vector<uint8_t> valid;
  appendSessionData(valid, clientSessionStateRevision, 30ms, server);
  std::vector<uint8_t> rev4 = valid;
  rev4[0] = 4;
  struct row {
    const char* name;
    std::vector<uint8_t> data;
    std::string err;  // empty: restored; else the error's text (a prefix)
    std::chrono::nanoseconds rttAfter;
  };
  // The client reports a short revision or RTT as a plain EOF, without the wording of
  // sessionTicket::Unmarshal. In the last row err is empty because the message is not checked, not
  // because the restore succeeds.
  const row rows[] = {
      {"valid", valid, "", 30ms},
      {"revision 4", rev4, "mismatching version. Got 4, expected 3", 0ms},
      {"empty", {}, "EOF", 0ms},
      {"no RTT", {3}, "EOF", 0ms},
      // The RTT was read before the parameters failed: it stays seeded.
      {"parameters cut short", std::vector<uint8_t>(valid.begin(), valid.end() - 2), "", 30ms},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::LogCapture log;
    utils::RTTStats rtt;
    auto cs = NewCryptoSetupClient(testing::Pair().connID, testing::ClientParams(),
                                   platform::tls::testing::ClientConfig(), rtt, nullptr, log.logger,
                                   protocol::Version1);
    // The cast reaches the handlers of the concrete class. The Impl variant is called first
    // because it returns the error itself; the other one is then given the same data for its
    // logging.
    auto& impl = static_cast<cryptoSetup&>(*cs);
    auto tp = impl.handleDataFromSessionStateImpl(r.data);
    EXPECT_EQ(rtt.SmoothedRTT(), r.rttAfter);
    EXPECT_EQ(rtt.LatestRTT(), r.rttAfter);
    bool restored = tp.ok();
    // The name decides which outcome is expected, since an empty err also occurs in a row that
    // must fail.
    if (r.name == std::string("valid")) {
      ASSERT_TRUE(restored) << tp.error().message();
      EXPECT_EQ(tp->InitialMaxData, server.InitialMaxData);
    } else {
      ASSERT_FALSE(restored);
      if (!r.err.empty()) {
        EXPECT_EQ(tp.error().message(), r.err);
      }
    }

    // The callback logs a failure and leaves the client without parameters for 0-RTT.
    impl.handleDataFromSessionState(r.data);
    // Starting the handshake is what logs the 0-RTT decision checked at the end, so the session
    // data has to be handed over before it.
    ASSERT_FALSE(cs->StartHandshake());
    std::vector<std::string> lines = log.Lines();
    if (!restored) {
      std::string want = "Restoring of transport parameters from session ticket failed: " +
                         (r.err.empty() ? std::string() : r.err);
      ASSERT_FALSE(lines.empty());
      // The failure was logged before the handshake started, so it is the first line. Only the
      // prefix is compared, which lets the last row leave out the parser's message.
      EXPECT_EQ(lines[0].substr(0, want.size()), want) << lines[0];
    }
    // No session in a cache: no 0-RTT sealer either.
    std::string notDoing = std::string("Not doing 0-RTT. Has sealer: false, has params: ") +
                           (restored ? "true" : "false");
    EXPECT_THAT(lines, ::testing::Contains(notDoing));
  }
}

TEST(SessionTicket, ClientWithoutSessionDoesNotRestore) {
  testing::LogCapture log;
  utils::RTTStats rtt;
  auto cs = NewCryptoSetupClient(testing::Pair().connID, testing::ClientParams(),
                                 platform::tls::testing::ClientConfig(), rtt, nullptr, log.logger,
                                 protocol::Version1);
  ASSERT_FALSE(cs->StartHandshake());
  EXPECT_THAT(log.Lines(),
              ::testing::Contains("Not doing 0-RTT. Has sealer: false, has params: false"));
  // Drains the events queued by StartHandshake until EventNoEvent, checking that none of them
  // announces restored parameters.
  for (Event e = cs->NextEvent(); e.Kind != EventNoEvent; e = cs->NextEvent())
    EXPECT_NE(e.Kind, EventRestoredTransportParameters);
  // With no session to resume, asking for the 0-RTT sealer gives the error for dropped keys.
  EXPECT_EQ(cs->Get0RTTSealer().error(), ErrKeysDropped);
}

}  // namespace
}  // namespace quic::handshake
