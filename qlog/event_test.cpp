// Golden lines of the qlog tracer: the header of each vantage point and the event lines of every
// tracing operation, driven through connectionTracer with a fixed clock.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/qerr/errors.h"
#include "internal/utils/rtt_stats.h"
#include "internal/wire/extended_header.h"
#include "internal/wire/header.h"
#include "internal/wire/transport_parameters.h"
#include "platform/json/check.h"
#include "platform/testing/allocations.h"
#include "qlog/connection_tracer.h"
#include "qlog/testing.h"

namespace quic::qlog {
namespace {

using namespace std::chrono_literals;
using logging::Perspective;
using logging::PerspectiveClient;
using logging::PerspectiveServer;
using protocol::ConnectionID;
using protocol::ParseConnectionID;

// Builds a connection ID from literal bytes, and the golden lines show it as two hex digits per
// byte: cid({0x0a, 0x0b}) is written as "0a0b". An ID with no bytes is written as "(empty)"
// instead.
ConnectionID cid(std::vector<uint8_t> b) { return ParseConnectionID(b); }

// A tracer on an in-memory sink with a clock the test sets.
class TracerTest : public ::testing::Test {
 protected:
  // The monotonic time of the tracer's creation; events are stamped `at`.
  const monotime start = monotime{} + 1h;
  // Must stay declared after start, because members are initialised in declaration order and this
  // one is computed from it. The tracer's clock reads this member at call time, so an operation
  // can assign it halfway through a trace and move the time of the following events.
  monotime at = start + 1500us;
  // The header gives this instant in milliseconds as a double. The nanosecond value
  // 1703080000123456789 is 1703080000123.456789 ms, and at that size a double keeps about four
  // decimals, so the golden lines hold 1703080000123.4568.
  const std::chrono::system_clock::time_point wall{std::chrono::nanoseconds(1703080000123456789)};

  // The two clock functions capture the fixture and read its members whenever the tracer calls
  // them, so the tracer must not outlive the test object. The caller's sink has to stay alive as
  // long as the tracer writes to it.
  std::unique_ptr<connectionTracer> newTracer(testing::Sink& sink, Perspective p,
                                              const ConnectionID& odcid) {
    // The constructor reads the monotonic clock to fix the origin of relative times, so the clock
    // has to stand at start here. Without this reset the origin would be start + 1.5 ms and the
    // events would be stamped 0.
    at = start;
    auto t = std::make_unique<connectionTracer>(
        sink.Writer(), p, odcid,
        traceClock{.Now = [this] { return at; }, .WallNow = [this] { return wall; }});
    // Moved on after construction, so an operation that leaves the clock alone is stamped 1.5,
    // which is the default time of line().
    at = start + 1500us;
    return t;
  }

  // Every line a fresh tracer writes for ops, closed afterwards, the header included.
  std::vector<std::string> trace(Perspective p, const std::function<void(connectionTracer&)>& ops,
                                 const ConnectionID& odcid = cid({0x0a, 0x0b})) {
    // Declared before the tracer, so it is destroyed after it.
    testing::Sink sink;
    auto t = newTracer(sink, p, odcid);
    ops(*t);
    // The lines are read after Close, and the next check confirms that closing the tracer also
    // closed its sink.
    t->Close();
    EXPECT_TRUE(sink.Closed());
    std::vector<std::string> lines = sink.Lines();
    // CheckTrace returns an empty string when it finds nothing to report. It runs on the traces of
    // the table tests whatever the case compares, and as an EXPECT it lets the exact comparison
    // with the golden lines still take place.
    EXPECT_EQ(testing::CheckTrace(lines), "");
    return lines;
  }

  // The event lines (without the header).
  std::vector<std::string> events(Perspective p,
                                  const std::function<void(connectionTracer&)>& ops) {
    // Runs through trace with its default ID 0a0b, so the closing and the CheckTrace check apply
    // here as well.
    std::vector<std::string> lines = trace(p, ops);
    // The guard is needed because erasing begin() of an empty vector is undefined. An empty trace
    // then shows up as a failed comparison in the caller.
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
};

// One event line stamped 1.5 ms after the tracer's creation.
std::string line(std::string_view name, std::string_view data, std::string_view time = "1.5") {
  // The data is pasted in as it stands, so it must already be valid JSON, and the time is written
  // as a bare number. For example, line("x", "{}") gives {"time":1.5,"name":"x","data":{}}.
  return "{\"time\":" + std::string(time) + ",\"name\":\"" + std::string(name) +
         "\",\"data\":" + std::string(data) + "}";
}

// The original destination ID is written twice, as ODCID and as group_id. A perspective that is
// neither client nor server still gives a header, with an empty vantage_point object.
TEST_F(TracerTest, HeaderOfEachVantagePoint) {
  struct Case {
    std::string name;
    Perspective p;
    ConnectionID odcid;
    std::string want;
  };
  // The raw strings need the delimiter j: the expected text contains a parenthesis followed by a
  // quote, as in "(devel)" and "(empty)", which would end a plain raw string early. Adjacent
  // literals are joined by the compiler, so each JSON line is split without gaps.
  const std::vector<Case> cases = {
      {"server", PerspectiveServer, cid({0x0a, 0x0b}),
       R"j({"qlog_format":"NDJSON","qlog_version":"draft-02","title":"corvane qlog",)j"
       R"j("configuration":{"code_version":"(devel)"},"trace":{"vantage_point":{"type":"server"},)j"
       R"j("common_fields":{"ODCID":"0a0b","group_id":"0a0b","reference_time":1703080000123.4568,)j"
       R"j("time_format":"relative"}}})j"},
      {"client", PerspectiveClient, cid({0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03}),
       R"j({"qlog_format":"NDJSON","qlog_version":"draft-02","title":"corvane qlog",)j"
       R"j("configuration":{"code_version":"(devel)"},"trace":{"vantage_point":{"type":"client"},)j"
       R"j("common_fields":{"ODCID":"deadbeef00010203","group_id":"deadbeef00010203",)j"
       R"j("reference_time":1703080000123.4568,"time_format":"relative"}}})j"},
      {"no perspective, empty ID", Perspective(0), ConnectionID(),
       R"j({"qlog_format":"NDJSON","qlog_version":"draft-02","title":"corvane qlog",)j"
       R"j("configuration":{"code_version":"(devel)"},"trace":{"vantage_point":{},)j"
       R"j("common_fields":{"ODCID":"(empty)","group_id":"(empty)",)j"
       R"j("reference_time":1703080000123.4568,"time_format":"relative"}}})j"},
  };
  for (const auto& c : cases) {
    // Adds the case name to the message of a failure inside the loop, since the line number alone
    // would be the same for the whole table.
    SCOPED_TRACE(c.name);
    // Closed without any event: the header line only.
    EXPECT_EQ(trace(
                  c.p, [](connectionTracer&) {}, c.odcid),
              std::vector<std::string>{c.want});
  }
}

// Common set for the parameter tests, returned by value so that a case can alter its own copy. The
// ack delay exponent and the maximum ack delay are not set here; the 3 and 25 in the golden lines
// are the defaults of the struct. The optional Retry ID, reset token and datagram size stay unset
// too.
wire::TransportParameters params() {
  wire::TransportParameters tp;
  tp.InitialMaxStreamDataBidiLocal = 524288;
  tp.InitialMaxStreamDataBidiRemote = 524288;
  tp.InitialMaxStreamDataUni = 524288;
  tp.InitialMaxData = 786432;
  // Durations are logged in milliseconds, so this becomes 30000.
  tp.MaxIdleTimeout = 30s;
  tp.MaxUDPPayloadSize = 1452;
  tp.MaxBidiStreamNum = 100;
  tp.MaxUniStreamNum = 100;
  tp.InitialSourceConnectionID = cid({0x01, 0x02, 0x03, 0x04});
  // Set for both sides on purpose of the comparison: the tracer has to leave it out when the
  // parameters belong to a client and write it when they belong to a server.
  tp.OriginalDestinationConnectionID = cid({0x0a, 0x0b});
  tp.ActiveConnectionIDLimit = 4;
  return tp;
}

TEST_F(TracerTest, TransportEvents) {
  const auto v4 = platform::net::Addr::IPv4({192, 0, 2, 1}, 443);
  const auto v4peer = platform::net::Addr::IPv4({198, 51, 100, 7}, 51234);
  const auto mapped =
      platform::net::Addr::IPv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 4433);
  const auto v6 =
      platform::net::Addr::IPv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443);
  // Versions are logged in hex without leading zeros: Version1 as "1" and Version2 as "6b3343cf".
  const std::vector<logging::VersionNumber> both = {protocol::Version1, protocol::Version2};

  // The expectation is a list of lines because an operation may write nothing at all, which is
  // stated as an empty list.
  struct Case {
    std::string name;
    Perspective p;
    std::function<void(connectionTracer&)> ops;
    std::vector<std::string> want;
  };
  // The operations capture the addresses and version lists above by reference. That holds because
  // the loop below runs them before this function returns.
  const std::vector<Case> cases = {
      {"connection_started IPv4",
       PerspectiveServer,
       [&](connectionTracer& t) {
         t.StartedConnection(v4, v4peer, cid({0x01, 0x02}), ConnectionID());
       },
       {line(
           "transport:connection_started",
           R"j({"ip_version":"ipv4","src_ip":"192.0.2.1","src_port":443,"dst_ip":"198.51.100.7",)j"
           R"j("dst_port":51234,"src_cid":"0102","dst_cid":"(empty)"})j")}},
      {"connection_started IPv4-mapped and IPv6",
       PerspectiveClient,
       [&](connectionTracer& t) { t.StartedConnection(mapped, v6, cid({0xaa}), cid({0xbb})); },
       {line(
           "transport:connection_started",
           R"j({"ip_version":"ipv4","src_ip":"127.0.0.1","src_port":4433,"dst_ip":"2001:db8::1",)j"
           R"j("dst_port":443,"src_cid":"aa","dst_cid":"bb"})j")}},
      {"connection_started without an address writes nothing",
       PerspectiveClient,
       [&](connectionTracer& t) {
         // An address without a value suppresses the whole event, even though the other address
         // and both connection IDs are usable.
         t.StartedConnection(platform::net::Addr(), v4, cid({0xaa}), cid({0xbb}));
       },
       {}},
      {"version_information of a server",
       PerspectiveServer,
       [&](connectionTracer& t) { t.NegotiatedVersion(protocol::Version1, {}, both); },
       {line("transport:version_information",
             R"j({"server_versions":["1","6b3343cf"],"chosen_version":"1"})j")}},
      {"version_information of a client",
       PerspectiveClient,
       [&](connectionTracer& t) { t.NegotiatedVersion(protocol::Version2, both, {}); },
       {line("transport:version_information",
             R"j({"client_versions":["1","6b3343cf"],"chosen_version":"6b3343cf"})j")}},
      {"version_information after Version Negotiation",
       PerspectiveClient,
       [&](connectionTracer& t) {
         // The second argument of NegotiatedVersion is the client's list and the third the
         // server's. A list that is empty, as in the two cases before, is left out of the event;
         // here both are given and both appear, in their original order.
         const std::vector<logging::VersionNumber> theirs = {protocol::Version1, 0x1a2a3a4a};
         t.NegotiatedVersion(protocol::Version1, both, theirs);
       },
       {line("transport:version_information",
             R"j({"client_versions":["1","6b3343cf"],"server_versions":["1","1a2a3a4a"],)j"
             R"j("chosen_version":"1"})j")}},
      {"Version Negotiation packet received",
       PerspectiveClient,
       [&](connectionTracer& t) {
         const std::vector<logging::VersionNumber> offered = {0x1a2a3a4a, protocol::Version1};
         // The destination ID comes first and the source ID second. The empty destination is
         // written as "dcil":0 with "dcid":"(empty)", and the source 0506 as "scil":2. The offered
         // versions keep the order in which they were passed.
         t.ReceivedVersionNegotiationPacket(protocol::ArbitraryLenConnectionID(),
                                            protocol::ArbitraryLenConnectionID(cid({0x05, 0x06})),
                                            offered);
       },
       {line("transport:packet_received",
             R"j({"header":{"packet_type":"version_negotiation","scil":2,"scid":"0506","dcil":0,)j"
             R"j("dcid":"(empty)"},"supported_versions":["1a2a3a4a","1"]})j")}},
      {"Retry received",
       PerspectiveClient,
       [&](connectionTracer& t) {
         // A Retry has no packet number, and the expected event has neither a raw nor a frames
         // member. The token bytes ab cd are written as one hex string inside a nested object.
         wire::Header h;
         h.Type = protocol::PacketTypeRetry;
         h.Version = protocol::Version1;
         h.SrcConnectionID = cid({0x11, 0x22});
         h.DestConnectionID = cid({0x33});
         h.Token = {0xab, 0xcd};
         t.ReceivedRetry(h);
       },
       {line("transport:packet_received",
             R"j({"header":{"packet_type":"retry","version":"1","scil":2,"scid":"1122","dcil":1,)j"
             R"j("dcid":"33","token":{"data":"abcd"}}})j")}},
      {"packet_sent Initial with ACK and CRYPTO",
       PerspectiveClient,
       [&](connectionTracer& t) {
         wire::ExtendedHeader h;
         h.Header.Type = protocol::PacketTypeInitial;
         h.Header.Version = protocol::Version1;
         h.Header.SrcConnectionID = cid({0x01, 0x02, 0x03, 0x04});
         h.Header.DestConnectionID = cid({0x0a, 0x0b});
         h.Header.Token = {0x99};
         // The payload_length of a long header packet is taken from this field, not worked out
         // from the packet size: the event shows length 1200 from the call below and
         // payload_length 1162 from here.
         h.Header.Length = 1162;
         h.PacketNumber = 1;
         h.PacketNumberLen = 2;
         // A range whose ends are equal is written with a single number, so 0 to 0 becomes [[0]].
         // The ACK is passed apart from the other frames and comes first in the frames array,
         // before the CRYPTO frame.
         wire::AckFrame ack{.AckRanges = {{.Smallest = 0, .Largest = 0}}};
         std::vector<logging::Frame> frames;
         frames.push_back(logging::CryptoFrame{.Offset = 0, .Length = 250});
         t.SentLongHeaderPacket(h, 1200, &ack, std::move(frames));
       },
       {line("transport:packet_sent",
             R"j({"header":{"packet_type":"initial","packet_number":1,"version":"1","scil":4,)j"
             R"j("scid":"01020304","dcil":2,"dcid":"0a0b","token":{"data":"99"}},)j"
             R"j("raw":{"length":1200,"payload_length":1162},"frames":[{"frame_type":"ack",)j"
             R"j("acked_ranges":[[0]]},{"frame_type":"crypto","offset":0,"length":250}]})j")}},
      {"packet_sent 1-RTT: ACK first, no payload_length",
       PerspectiveServer,
       [&](connectionTracer& t) {
         // The ranges run from the highest packet numbers down and are logged in that order: 10 to
         // 12 and then 5 gives [[10,12],[5]].
         wire::AckFrame ack{
             .AckRanges = {{.Smallest = 10, .Largest = 12}, {.Smallest = 5, .Largest = 5}}};
         std::vector<logging::Frame> frames;
         frames.push_back(logging::StreamFrame{.StreamID = 0, .Offset = 2400, .Length = 1150});
         // Sending a short header packet logs just the total size under raw, whereas receiving one
         // also gives payload_length. The packet number length set here does not show up in the
         // event.
         t.SentShortHeaderPacket({.DestConnectionID = cid({0xaa, 0xbb}),
                                  .PacketNumber = 13,
                                  .PacketNumberLen = 2,
                                  .KeyPhase = protocol::KeyPhaseOne},
                                 1200, &ack, std::move(frames));
       },
       {line(
           "transport:packet_sent",
           R"j({"header":{"packet_type":"1RTT","dcid":"aabb","packet_number":13,"key_phase_bit":"1"},)j"
           R"j("raw":{"length":1200},"frames":[{"frame_type":"ack","acked_ranges":[[10,12],[5]]},)j"
           R"j({"frame_type":"stream","stream_id":0,"offset":2400,"length":1150}]})j")}},
      {"packet_sent without frames",
       PerspectiveServer,
       [&](connectionTracer& t) { t.SentShortHeaderPacket({.PacketNumber = 2}, 40, nullptr, {}); },
       {line("transport:packet_sent",
             R"j({"header":{"packet_type":"1RTT","packet_number":2,"key_phase_bit":"undefined"},)j"
             R"j("raw":{"length":40},"frames":[]})j")}},
      {"packet_received 1-RTT: payload_length",
       PerspectiveClient,
       [&](connectionTracer& t) {
         std::vector<logging::Frame> frames;
         frames.push_back(
             logging::StreamFrame{.StreamID = 0, .Offset = 0, .Length = 1200, .Fin = true});
         // For a received short header packet the payload length is computed: one byte of flags, 8
         // bytes of connection ID and 2 bytes of packet number make 11, and 1252 - 11 = 1241. A
         // change to the ID or to PacketNumberLen changes the expected number.
         t.ReceivedShortHeaderPacket({.DestConnectionID = cid({1, 2, 3, 4, 5, 6, 7, 8}),
                                      .PacketNumber = 300,
                                      .PacketNumberLen = 2,
                                      .KeyPhase = protocol::KeyPhaseZero},
                                     1252, std::move(frames));
       },
       {line(
           "transport:packet_received",
           R"j({"header":{"packet_type":"1RTT","dcid":"0102030405060708","packet_number":300,)j"
           R"j("key_phase_bit":"0"},"raw":{"length":1252,"payload_length":1241},)j"
           R"j("frames":[{"frame_type":"stream","stream_id":0,"offset":0,"length":1200,"fin":true}]})j")}},
      {"packet_received Handshake",
       PerspectiveServer,
       [&](connectionTracer& t) {
         wire::ExtendedHeader h;
         // The source ID is left unset. In this header it gives "scil":0 and no scid member,
         // unlike the Version Negotiation event, which writes an empty ID as "(empty)".
         h.Header.Type = protocol::PacketTypeHandshake;
         h.Header.Version = protocol::Version2;
         h.Header.DestConnectionID = cid({0x0c});
         h.Header.Length = 60;
         // Zero is a valid packet number and has to be written, not dropped as an unset value.
         h.PacketNumber = 0;
         std::vector<logging::Frame> frames;
         frames.push_back(wire::PingFrame{});
         // The byte c3 opens a two-byte UTF-8 sequence, but 28 cannot continue it. The tracer
         // writes U+FFFD (ef bf bd) for the c3 and keeps 28 as "(", so the line stays valid UTF-8.
         // The expected text uses ordinary literals because raw strings do not process \x escapes.
         // The code 0xa is logged both by name and as the number 10.
         frames.push_back(
             wire::ConnectionCloseFrame{.ErrorCode = 0xa, .ReasonPhrase = "\xc3\x28 bad"});
         t.ReceivedLongHeaderPacket(h, 100, std::move(frames));
       },
       {line("transport:packet_received",
             "{\"header\":{\"packet_type\":\"handshake\",\"packet_number\":0,\"version\":"
             "\"6b3343cf\",\"scil\":0,\"dcil\":1,\"dcid\":\"0c\"},\"raw\":{\"length\":100,"
             "\"payload_length\":60},\"frames\":[{\"frame_type\":\"ping\"},{\"frame_type\":"
             "\"connection_close\",\"error_space\":\"transport\",\"error_code\":"
             "\"protocol_violation\",\"raw_error_code\":10,\"reason\":\"\xef\xbf\xbd( bad\"}]}")}},
      {"packet_buffered",
       PerspectiveServer,
       [&](connectionTracer& t) { t.BufferedPacket(logging::PacketTypeHandshake, 1200); },
       {line(
           "transport:packet_buffered",
           R"j({"header":{"packet_type":"handshake"},"raw":{"length":1200},"trigger":"keys_unavailable"})j")}},
      {"packet_dropped of an undetermined type",
       PerspectiveServer,
       [&](connectionTracer& t) {
         // A type that could not be determined keeps its packet_type member with an empty string;
         // the member is not left out.
         t.DroppedPacket(logging::PacketTypeNotDetermined, 77, logging::PacketDropHeaderParseError);
       },
       {line(
           "transport:packet_dropped",
           R"j({"header":{"packet_type":""},"raw":{"length":77},"trigger":"header_parse_error"})j")}},
      {"packet_dropped duplicate",
       PerspectiveClient,
       [&](connectionTracer& t) {
         t.DroppedPacket(logging::PacketType1RTT, 1252, logging::PacketDropDuplicate);
       },
       {line(
           "transport:packet_dropped",
           R"j({"header":{"packet_type":"1RTT"},"raw":{"length":1252},"trigger":"duplicate"})j")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the complete list, so an extra, missing or reordered event fails as well as a wrong
    // one.
    EXPECT_EQ(events(c.p, c.ops), c.want);
  }
}

// The owner comes from the error and not from the vantage point, which is the server throughout. A
// stateless reset is remote, both time-outs are local, and application and transport errors follow
// their Remote flag.
TEST_F(TracerTest, ConnectionClosed) {
  qerr::StatelessResetError reset;
  // Logged as 32 hex digits, with a leading zero for bytes below 0x10: 0, 1, 2 becomes 000102.
  reset.Token = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  struct Case {
    std::string name;
    // Holds the different error types behind one type, so the tracer has to find out which one it
    // was given. The wrapped case shows that it looks through a wrapper: it logs the inner
    // transport error with its empty message, and the text "closing" does not appear.
    Error e;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stateless reset", reset,
       R"j({"owner":"remote","trigger":"stateless_reset","stateless_reset_token":"000102030405060708090a0b0c0d0e0f"})j"},
      {"handshake time-out", qerr::HandshakeTimeoutError{},
       R"j({"owner":"local","trigger":"handshake_timeout"})j"},
      {"idle time-out", qerr::IdleTimeoutError{},
       R"j({"owner":"local","trigger":"idle_timeout"})j"},
      {"application error, local",
       qerr::ApplicationError{.ErrorCode = 0x100, .ErrorMessage = "done"},
       R"j({"owner":"local","application_code":256,"reason":"done"})j"},
      {"application error from the peer, reason not UTF-8",
       qerr::ApplicationError{.Remote = true, .ErrorCode = 0, .ErrorMessage = "a\xffz\x01"},
       "{\"owner\":\"remote\",\"application_code\":0,\"reason\":\"a\xef\xbf\xbdz\\u0001\"}"},
      {"transport error 0xa from the peer",
       qerr::TransportError{
           .Remote = true, .ErrorCode = qerr::ProtocolViolation, .ErrorMessage = "oops"},
       R"j({"owner":"remote","connection_code":"protocol_violation","reason":"oops"})j"},
      {"TLS alert: empty connection code",
       qerr::TransportError{.ErrorCode = 0x12a, .ErrorMessage = "bad certificate"},
       R"j({"owner":"local","connection_code":"","reason":"bad certificate"})j"},
      {"wrapped transport error", Wrap(qerr::TransportError{.ErrorCode = qerr::NoError}, "closing"),
       R"j({"owner":"local","connection_code":"no_error","reason":""})j"},
      {"Version Negotiation error",
       qerr::VersionNegotiationError{.Ours = {protocol::Version1}, .Theirs = {protocol::Version2}},
       R"j({"trigger":"version_mismatch"})j"},
      {"any other error", NewError("something else"), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one line is expected for each case, including the unknown error, whose data is "{}".
    EXPECT_EQ(events(PerspectiveServer, [&](connectionTracer& t) { t.ClosedConnection(c.e); }),
              std::vector<std::string>{line("transport:connection_closed", c.want)});
  }
}

// The original destination ID, reset token and Retry source ID are parameters a server sends. They
// are logged when a server sends its own or a client receives its peer's, and left out in the two
// opposite cases. Sending gives the owner "local", receiving "remote".
TEST_F(TracerTest, ParametersSet) {
  struct Case {
    std::string name;
    Perspective p;
    std::function<void(connectionTracer&)> ops;
    std::string want;
  };
  // The middle part of the object, without braces or outer commas. The cases put the owner and the
  // server's parameters before it and the datagram size after it, so the order of the members is
  // checked along with their values.
  const std::string common =
      R"j("initial_source_connection_id":"01020304","disable_active_migration":false,)j"
      R"j("max_idle_timeout":30000,"max_udp_payload_size":1452,"ack_delay_exponent":3,)j"
      R"j("max_ack_delay":25,"active_connection_id_limit":4,"initial_max_data":786432,)j"
      R"j("initial_max_stream_data_bidi_local":524288,"initial_max_stream_data_bidi_remote":524288,)j"
      R"j("initial_max_stream_data_uni":524288,"initial_max_streams_bidi":100,)j"
      R"j("initial_max_streams_uni":100)j";
  const std::vector<Case> cases = {
      {"client's own: no server-only parameters", PerspectiveClient,
       [](connectionTracer& t) { t.SentTransportParameters(params()); },
       R"j({"owner":"local",)j" + common + "}"},
      {"server's own without a Retry", PerspectiveServer,
       [](connectionTracer& t) { t.SentTransportParameters(params()); },
       R"j({"owner":"local","original_destination_connection_id":"0a0b",)j" + common + "}"},
      {"server's own after a Retry", PerspectiveServer,
       [](connectionTracer& t) {
         auto tp = params();
         // Written because it now has a value; the case before leaves it unset and its event has
         // no such member. The same holds for the reset token below.
         tp.RetrySourceConnectionID = cid({0x0c, 0x0d});
         tp.StatelessResetToken =
             protocol::StatelessResetToken{0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88,
                                           0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
         // An explicit 0 is logged as 0. In the cases that do not touch this field it is unset and
         // the member is missing, so the two states must stay distinct.
         tp.MaxDatagramFrameSize = 0;
         t.SentTransportParameters(tp);
       },
       R"j({"owner":"local","original_destination_connection_id":"0a0b",)j"
       R"j("stateless_reset_token":"ffeeddccbbaa99887766554433221100",)j"
       R"j("retry_source_connection_id":"0c0d",)j" +
           common + R"j(,"max_datagram_frame_size":0})j"},
      {"server's, received by the client", PerspectiveClient,
       [](connectionTracer& t) {
         auto tp = params();
         tp.MaxDatagramFrameSize = 65536;
         t.ReceivedTransportParameters(tp);
       },
       R"j({"owner":"remote","original_destination_connection_id":"0a0b",)j" + common +
           R"j(,"max_datagram_frame_size":65536})j"},
      {"client's, received by the server", PerspectiveServer,
       [](connectionTracer& t) { t.ReceivedTransportParameters(params()); },
       R"j({"owner":"remote",)j" + common + "}"},
      {"zeros: omitted, null, or written", PerspectiveClient,
       [](connectionTracer& t) {
         // Three fields are cleared by hand because their defaults are not zero: the next case,
         // which leaves them alone, logs 3, 25 and 2. At zero they are left out, like the
         // untouched flow control and stream limits. The UDP payload size that was not set is
         // written as null, and the empty source ID as "(empty)".
         wire::TransportParameters tp;
         tp.MaxAckDelay = 0s;
         tp.AckDelayExponent = 0;
         tp.ActiveConnectionIDLimit = 0;
         tp.DisableActiveMigration = true;
         t.SentTransportParameters(tp);
       },
       R"j({"owner":"local","initial_source_connection_id":"(empty)","disable_active_migration":true,)j"
       R"j("max_udp_payload_size":null})j"},
      {"preferred address", PerspectiveClient,
       [](connectionTracer& t) {
         // Apart from the payload size and the address, this keeps the struct's defaults, so the
         // expected line also pins the exponent 3, the ack delay 25 and the ID limit 2. The
         // addresses are written as text, the IPv6 one in its short form 2001:db8::2, and the
         // ports as numbers.
         wire::TransportParameters tp;
         tp.MaxUDPPayloadSize = 1200;
         tp.PreferredAddress = wire::PreferredAddress{
             .IPv4 = {10, 0, 0, 1},
             .IPv4Port = 4433,
             .IPv6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
             .IPv6Port = 4434,
             .ConnectionID = cid({0x42}),
             .StatelessResetToken = {}};
         t.ReceivedTransportParameters(tp);
       },
       R"j({"owner":"remote","original_destination_connection_id":"(empty)",)j"
       R"j("initial_source_connection_id":"(empty)","disable_active_migration":false,)j"
       R"j("max_udp_payload_size":1200,"ack_delay_exponent":3,"max_ack_delay":25,)j"
       R"j("active_connection_id_limit":2,"preferred_address":{"ip_v4":"10.0.0.1","port_v4":4433,)j"
       R"j("ip_v6":"2001:db8::2","port_v6":4434,"connection_id":"42",)j"
       R"j("stateless_reset_token":"00000000000000000000000000000000"}})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events(c.p, c.ops),
              std::vector<std::string>{line("transport:parameters_set", c.want)});
  }
}

// These events are traced from the client's side, so the cases carry no perspective of their own.
TEST_F(TracerTest, RecoveryEvents) {
  struct Case {
    std::string name;
    std::function<void(connectionTracer&)> ops;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"metrics written only when changed",
       [&](connectionTracer& t) {
         utils::RTTStats rtt;
         // The first call has nothing to compare with and writes its RTT values even though they
         // are zero. The count of packets in flight is the exception: zero is not written, neither
         // here nor in the last call, where it falls from 1 to 0.
         t.UpdatedMetrics(rtt, 13500, 0, 0);
         // Nothing has changed, yet an event is still written, with empty data. Whoever counts
         // lines must count this one.
         t.UpdatedMetrics(rtt, 13500, 0, 0);
         // A first RTT sample of 10 ms sets the minimum, smoothed and latest values to 10 and the
         // variance to half of it, 5.
         rtt.UpdateRTT(10ms, 0ms, at);
         t.UpdatedPTOCount(0);  // not part of the comparison chain
         // Compared with the previous UpdatedMetrics call: the window is still 13500 and is left
         // out, while the RTT values, bytes and packets are new and are written.
         t.UpdatedMetrics(rtt, 13500, 1200, 1);
         t.UpdatedMetrics(rtt, 14700, 0, 0);
       },
       {line("recovery:metrics_updated",
             R"j({"min_rtt":0,"smoothed_rtt":0,"latest_rtt":0,"rtt_variance":0,)j"
             R"j("congestion_window":13500,"bytes_in_flight":0})j"),
        line("recovery:metrics_updated", "{}"),
        line("recovery:metrics_updated", R"j({"pto_count":0})j"),
        line("recovery:metrics_updated",
             R"j({"min_rtt":10,"smoothed_rtt":10,"latest_rtt":10,"rtt_variance":5,)j"
             R"j("bytes_in_flight":1200,"packets_in_flight":1})j"),
        line("recovery:metrics_updated", R"j({"congestion_window":14700,"bytes_in_flight":0})j")}},
      {"packet_lost of every level",
       [](connectionTracer& t) {
         // The encryption level decides the packet_type, and the reason is written as the trigger.
         // Packet number 0 is kept in the output.
         t.LostPacket(logging::EncryptionInitial, 0, logging::PacketLossReorderingThreshold);
         t.LostPacket(logging::EncryptionHandshake, 1, logging::PacketLossTimeThreshold);
         t.LostPacket(logging::Encryption0RTT, 2, logging::PacketLossTimeThreshold);
         t.LostPacket(logging::Encryption1RTT, 3, logging::PacketLossReorderingThreshold);
       },
       {line(
            "recovery:packet_lost",
            R"j({"header":{"packet_type":"initial","packet_number":0},"trigger":"reordering_threshold"})j"),
        line(
            "recovery:packet_lost",
            R"j({"header":{"packet_type":"handshake","packet_number":1},"trigger":"time_threshold"})j"),
        line("recovery:packet_lost",
             R"j({"header":{"packet_type":"0RTT","packet_number":2},"trigger":"time_threshold"})j"),
        line(
            "recovery:packet_lost",
            R"j({"header":{"packet_type":"1RTT","packet_number":3},"trigger":"reordering_threshold"})j")}},
      {"congestion states",
       [](connectionTracer& t) {
         t.UpdatedCongestionState(logging::CongestionStateSlowStart);
         t.UpdatedCongestionState(logging::CongestionStateApplicationLimited);
       },
       {line("recovery:congestion_state_updated", R"j({"new":"slow_start"})j"),
        line("recovery:congestion_state_updated", R"j({"new":"application_limited"})j")}},
      {"loss timer set, expired, cancelled",
       [&](connectionTracer& t) {
         // The delta is the timer's deadline minus the current time, in milliseconds. The clock
         // stands still during this case, so a deadline 25 ms ahead gives 25 and one that passed
         // 250 us ago gives -0.25; a negative value is not cut to zero.
         t.SetLossTimer(logging::TimerTypePTO, logging::Encryption1RTT, at + 25ms);
         t.SetLossTimer(logging::TimerTypeACK, logging::EncryptionInitial, at - 250us);
         t.LossTimerExpired(logging::TimerTypePTO, logging::EncryptionHandshake);
         // 0-RTT and 1-RTT packets share one packet number space, so both levels are logged as
         // application_data.
         t.LossTimerExpired(logging::TimerTypeACK, logging::Encryption0RTT);
         t.LossTimerCanceled();
       },
       {line(
            "recovery:loss_timer_updated",
            R"j({"event_type":"set","timer_type":"pto","packet_number_space":"application_data","delta":25})j"),
        line(
            "recovery:loss_timer_updated",
            R"j({"event_type":"set","timer_type":"ack","packet_number_space":"initial","delta":-0.25})j"),
        line("recovery:loss_timer_updated",
             R"j({"event_type":"expired","timer_type":"pto","packet_number_space":"handshake"})j"),
        line(
            "recovery:loss_timer_updated",
            R"j({"event_type":"expired","timer_type":"ack","packet_number_space":"application_data"})j"),
        line("recovery:loss_timer_updated", R"j({"event_type":"cancelled"})j")}},
      {"acknowledged packets write nothing",
       [](connectionTracer& t) { t.AcknowledgedPacket(logging::Encryption1RTT, 5); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events(PerspectiveClient, c.ops), c.want);
  }
}

// The order of paired lines is part of the expectation: a key update writes the client's key
// before the server's, while dropping Handshake or old 1-RTT keys writes the server's first.
TEST_F(TracerTest, SecurityEvents) {
  struct Case {
    std::string name;
    Perspective p;
    std::function<void(connectionTracer&)> ops;
    std::vector<std::string> want;
  };
  // Dropping the 0-RTT level gives one line instead of two, and its key is named after the
  // tracer's own side: server_0rtt_secret in a server's trace, client_0rtt_secret in a client's.
  // Dropping an old 1-RTT key gives a generation but no trigger.
  const std::vector<Case> cases = {
      {"keys from TLS",
       PerspectiveServer,
       [](connectionTracer& t) {
         // The prefix of key_type comes from the perspective passed in, not from the tracer's own:
         // this server trace also logs client secrets. A generation is written for the 1-RTT key
         // alone, starting at 0.
         t.UpdatedKeyFromTLS(logging::EncryptionInitial, PerspectiveServer);
         t.UpdatedKeyFromTLS(logging::EncryptionHandshake, PerspectiveClient);
         t.UpdatedKeyFromTLS(logging::Encryption0RTT, PerspectiveClient);
         t.UpdatedKeyFromTLS(logging::Encryption1RTT, PerspectiveServer);
       },
       {line("security:key_updated", R"j({"trigger":"tls","key_type":"server_initial_secret"})j"),
        line("security:key_updated", R"j({"trigger":"tls","key_type":"client_handshake_secret"})j"),
        line("security:key_updated", R"j({"trigger":"tls","key_type":"client_0rtt_secret"})j"),
        line("security:key_updated",
             R"j({"trigger":"tls","key_type":"server_1rtt_secret","generation":0})j")}},
      {"local key update: client, then server, one time",
       PerspectiveClient,
       [](connectionTracer& t) { t.UpdatedKey(3, false); },
       {line("security:key_updated",
             R"j({"trigger":"local_update","key_type":"client_1rtt_secret","generation":3})j"),
        line("security:key_updated",
             R"j({"trigger":"local_update","key_type":"server_1rtt_secret","generation":3})j")}},
      {"remote key update",
       PerspectiveServer,
       [](connectionTracer& t) { t.UpdatedKey(1, true); },
       {line("security:key_updated",
             R"j({"trigger":"remote_update","key_type":"client_1rtt_secret","generation":1})j"),
        line("security:key_updated",
             R"j({"trigger":"remote_update","key_type":"server_1rtt_secret","generation":1})j")}},
      {"Handshake keys dropped: server, then client",
       PerspectiveClient,
       [](connectionTracer& t) { t.DroppedEncryptionLevel(logging::EncryptionHandshake); },
       {line("security:key_discarded",
             R"j({"trigger":"tls","key_type":"server_handshake_secret"})j"),
        line("security:key_discarded",
             R"j({"trigger":"tls","key_type":"client_handshake_secret"})j")}},
      {"0-RTT keys dropped by a server",
       PerspectiveServer,
       [](connectionTracer& t) { t.DroppedEncryptionLevel(logging::Encryption0RTT); },
       {line("security:key_discarded", R"j({"trigger":"tls","key_type":"server_0rtt_secret"})j")}},
      {"0-RTT keys dropped by a client",
       PerspectiveClient,
       [](connectionTracer& t) { t.DroppedEncryptionLevel(logging::Encryption0RTT); },
       {line("security:key_discarded", R"j({"trigger":"tls","key_type":"client_0rtt_secret"})j")}},
      {"old 1-RTT keys dropped",
       PerspectiveServer,
       [](connectionTracer& t) { t.DroppedKey(2); },
       {line("security:key_discarded", R"j({"key_type":"server_1rtt_secret","generation":2})j"),
        line("security:key_discarded", R"j({"key_type":"client_1rtt_secret","generation":2})j")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events(c.p, c.ops), c.want);
  }
}

TEST_F(TracerTest, TimesAreRelativeToCreation) {
  std::vector<std::string> lines = events(PerspectiveClient, [&](connectionTracer& t) {
    // Overrides the 1.5 ms that newTracer left in the clock. The tracer reads this member at the
    // time of the call, so each assignment affects the next event.
    at = start;
    t.LossTimerCanceled();
    at = start + 250us;
    t.LossTimerCanceled();
    // Two hours are 7200000 ms and one nanosecond is 0.000001 ms, so the expected time is
    // 7200000.000001: a long trace must not lose its nanoseconds or switch to exponent notation.
    at = start + 2h + 1ns;
    t.LossTimerCanceled();
  });
  const std::string data = R"j({"event_type":"cancelled"})j";
  // The parentheses around the vector are needed because the preprocessor would otherwise take the
  // commas inside the braces as separators of macro arguments.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       line("recovery:loss_timer_updated", data, "0"),
                       line("recovery:loss_timer_updated", data, "0.25"),
                       line("recovery:loss_timer_updated", data, "7200000.000001"),
                   }));
}

// An operation that writes two events reads the clock once: both carry the same time even
// when the clock moves between them.
TEST_F(TracerTest, TwoEventsOfOneCallShareTheirTime) {
  testing::Sink sink;
  int reads = 0;
  // Built directly and not with newTracer, because this test needs a clock that moves by itself:
  // read number n returns start + (n - 1) ms. Creation is read 1 and fixes the origin, so the
  // three calls below get 1, 2 and 3 ms.
  connectionTracer t(sink.Writer(), PerspectiveClient, cid({1}),
                     traceClock{.Now =
                                    [&] {
                                      reads++;
                                      return start + (reads - 1) * 1ms;
                                    },
                                .WallNow = [this] { return wall; }});
  t.UpdatedKey(1, true);
  t.DroppedKey(0);
  t.DroppedEncryptionLevel(logging::EncryptionHandshake);
  t.Close();
  std::vector<std::string> lines = sink.Lines();
  // One header and two lines for each of the three calls. The u suffixes keep the comparison with
  // size() unsigned.
  ASSERT_EQ(lines.size(), 1u + 6u);
  std::vector<std::string> times;
  // Skips the header at index 0. The time is the first member of an event, so the text before the
  // first comma is, for example, {"time":1 without a closing brace.
  for (size_t i = 1; i < lines.size(); i++)
    times.push_back(lines[i].substr(0, lines[i].find(',')));
  EXPECT_EQ(times,
            (std::vector<std::string>{R"j({"time":1)j", R"j({"time":1)j", R"j({"time":2)j",
                                      R"j({"time":2)j", R"j({"time":3)j", R"j({"time":3)j"}));
  // The equal times alone would not show a read whose result is thrown away; the count does.
  EXPECT_EQ(reads, 4);  // creation and one read per call
}

TEST_F(TracerTest, NothingAfterClose) {
  testing::Sink sink;
  auto t = newTracer(sink, PerspectiveServer, cid({1}));
  // Afterwards an event must leave no line, and a second Close must be harmless. The one remaining
  // line is the header.
  t->Close();
  t->DroppedPacket(logging::PacketType1RTT, 100, logging::PacketDropDuplicate);
  t->Close();
  EXPECT_EQ(sink.Lines().size(), 1u);
}

// Once warm, the tracer allocates nothing per event: lines are encoded into reused buffers.
TEST_F(TracerTest, SteadyStateAllocatesNothing) {
  testing::Sink sink;
  // The sink's own growth would count as allocation during the measurement, so its room is set
  // aside first: 4194304 bytes for 7501 lines, or about 559 bytes per line. Longer lines or more
  // rounds may need a larger value.
  sink.Reserve(1 << 22);
  auto t = newTracer(sink, PerspectiveClient, cid({1, 2, 3, 4, 5, 6, 7, 8}));
  wire::AckFrame ack{.AckRanges = {{.Smallest = 10, .Largest = 12}, {.Smallest = 5, .Largest = 5}}};
  utils::RTTStats rtt;
  constexpr int kWarm = 500, kMeasured = 2000;
  // Frame lists are built ahead because creating them in the measured loop would allocate. A round
  // uses two, one for the sent and one for the received packet, so 500 + 2000 rounds need 5000.
  std::vector<std::vector<logging::Frame>> frames(2 * (kWarm + kMeasured));
  for (auto& f : frames) {
    // Room for two frames while one is stored, so the vector can take one more without allocating.
    f.reserve(2);
    f.push_back(logging::StreamFrame{.StreamID = 4, .Offset = 1 << 20, .Length = 1200});
  }
  // Shared by both runs through the reference capture, so the measured run goes on at index 1000,
  // where the warm-up stopped. The lists are moved from and must not be used twice.
  size_t next = 0;
  const ConnectionID dcid = cid({1, 2, 3, 4});
  auto packets = [&](int n) {
    for (int i = 0; i < n; i++) {
      logging::ShortHeader h{.DestConnectionID = dcid,
                             .PacketNumber = i,
                             .PacketNumberLen = 2,
                             .KeyPhase = protocol::KeyPhaseZero};
      t->SentShortHeaderPacket(h, 1252, &ack, std::move(frames[next++]));
      t->ReceivedShortHeaderPacket(h, 1252, std::move(frames[next++]));
      // The values change from round to round, so the measured events contain changed metrics and
      // not just empty data. A line is written even when nothing differs, which the count at the
      // end relies on.
      t->UpdatedMetrics(rtt, 13500 + i, 1200 * (i % 10), i % 10);
    }
  };
  packets(kWarm);
  // Read after the warm-up, so the buffers have already grown to the size these events need. The
  // second reading is taken before Close, which keeps closing out of the difference.
  uint64_t before = platform::testing::Allocations();
  packets(kMeasured);
  uint64_t after = platform::testing::Allocations();
  EXPECT_EQ(after - before, 0u);
  t->Close();
  // The header plus three lines per round: 1 + 3 * 2500 = 7501. This confirms that the measured
  // run really wrote its events, since a tracer that dropped them would also allocate nothing.
  EXPECT_EQ(sink.Lines().size(), 1u + 3 * (kWarm + kMeasured));
}

}  // namespace
}  // namespace quic::qlog
