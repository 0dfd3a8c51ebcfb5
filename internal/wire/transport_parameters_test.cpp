/*
 * Checks the encoding, decoding, comparison and printing of transport parameters by feeding them
 * hand-built bytes and by taking their output apart. Small builders assemble wire bytes one
 * parameter at a time, and a splitter cuts encoded output back into ID and value pairs, so layout
 * and order can be checked without the decoder under test. The larger tests are tables: each row
 * gives input and expected outcome, and a loop at the end runs every row on a fresh record. In the
 * decoding tables the connection IDs that decoding insists on are put in front of a row's own
 * bytes unless the row opts out.
 */
#include "internal/wire/transport_parameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/qerr/errors.h"
#include "quicvarint/varint.h"

namespace quic::wire {
namespace {

using namespace std::chrono_literals;
using protocol::ConnectionID;
using protocol::Perspective;
using protocol::PerspectiveClient;
using protocol::PerspectiveServer;
using Bytes = std::vector<uint8_t>;

ConnectionID cid(const Bytes& b) { return protocol::ParseConnectionID(b); }

// Encodes v with the library's writer. Rows that need an unusual encoding, such as 5 written in
// two bytes as 0x40 0x05, therefore spell out the bytes by hand.
Bytes varint(uint64_t v) {
  Bytes b;
  quicvarint::Append(b, v);
  return b;
}

// Writes ID, length, then the value bytes as given. The value is not inspected, so malformed
// content can be built: param(8, {5, 0}) yields 08 02 05 00, where the varint 5 fills just one of
// the two declared bytes.
Bytes param(uint64_t id, const Bytes& value) {
  Bytes b = varint(id);
  quicvarint::Append(b, value.size());
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// The declared length is that of the encoded varint, so the parameter is consistent. For example
// numeric(3, 1200) yields 03 02 44 b0.
Bytes numeric(uint64_t id, uint64_t v) { return param(id, varint(v)); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts)
    b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The connection IDs every decoding needs: from a client the initial source ID, from a server
// also the original destination ID.
Bytes required(Perspective p) {
  // Rows that append a second parameter 0xf to this one rely on it being present to trigger the
  // duplicate error.
  Bytes b = param(initialSourceConnectionIDParameterID, {5, 6});
  // Added for a server alone, since a client that sends this ID is refused.
  if (p == PerspectiveServer) b = cat({param(originalDestinationConnectionIDParameterID, {1}), b});
  return b;
}

// Builds a preferred_address value: IPv4 address and port, IPv6 address and port, ID length, ID,
// reset token. That is 4 + 2 + 16 + 2 + 1 + idLen + 16 = 41 + idLen bytes, so 45 for a 4-byte ID.
// idLen is not limited here, which lets the error rows ask for the forbidden lengths 0 and 21.
Bytes preferredAddress(uint8_t idLen) {
  Bytes v{10, 0, 0, 1, 0x11, 0x51};
  v.resize(v.size() + 16, 0xfe);
  v.push_back(0x22);
  v.push_back(0x61);
  // The length byte and the ID filler below come from the same idLen, so the value stays
  // consistent and only the range of the length can be at fault.
  v.push_back(idLen);
  v.resize(v.size() + idLen, 0xcd);
  v.resize(v.size() + 16, 0xaa);
  return v;
}

// A record with every field away from its default.
TransportParameters fullServerParameters() {
  // MaxUDPPayloadSize stays 0 here because encoding ignores it. Tests that compare whole records
  // set it to the announced value in their expectation.
  TransportParameters p;
  p.InitialMaxStreamDataBidiLocal = 0x1234;
  p.InitialMaxStreamDataBidiRemote = 0x2345;
  p.InitialMaxStreamDataUni = 0x3456;
  p.InitialMaxData = 0x4567;
  // A whole number of milliseconds survives the wire unchanged; a fraction would make the round
  // trip unequal.
  p.MaxAckDelay = 37ms;
  p.AckDelayExponent = 14;
  p.DisableActiveMigration = true;
  p.MaxUniStreamNum = 7331;
  p.MaxBidiStreamNum = 1337;
  // Must stay above the 5 s floor applied when decoding, otherwise the value would come back
  // raised and the round trip would fail.
  p.MaxIdleTimeout = 42s;
  p.PreferredAddress = PreferredAddress{
      .IPv4 = {127, 0, 0, 1},
      .IPv4Port = 42,
      .IPv6 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
      .IPv6Port = 13,
      .ConnectionID = cid({0xde, 0xad, 0xbe, 0xef}),
      .StatelessResetToken = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
  };
  p.OriginalDestinationConnectionID = cid({0xde, 0xca, 0xfb, 0xad});
  p.InitialSourceConnectionID = cid({0xde, 0xad, 0xc0, 0xde});
  p.RetrySourceConnectionID = cid({0xde, 0xad, 0xbe, 0xef});
  p.StatelessResetToken =
      protocol::StatelessResetToken{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  p.ActiveConnectionIDLimit = 123;
  p.MaxDatagramFrameSize = 876;
  return p;
}

// One parameter as found on the wire: the value is kept undecoded, without its length prefix.
struct DecodedParameter {
  uint64_t id;
  Bytes value;
};

// Cuts an encoding into its parameters, keeping their order and any duplicates. The input must be
// well formed: both varint results are dereferenced unchecked, so this is meant for output of the
// marshaling methods and not for the malformed rows.
std::vector<DecodedParameter> split(std::span<const uint8_t> b) {
  platform::base::Reader r(b);
  std::vector<DecodedParameter> out;
  while (r.Len() > 0) {
    uint64_t id = *quicvarint::Read(r);
    uint64_t l = *quicvarint::Read(r);
    auto v = r.Next(l);
    // Copies the value, so the result does not depend on the lifetime of b.
    out.push_back({id, Bytes(v.begin(), v.end())});
  }
  return out;
}

TEST(TransportParameters, RoundTripAsServer) {
  TransportParameters p = fullServerParameters();
  TransportParameters got;
  // An Error converts to true on failure, hence ASSERT_FALSE for success. The encoding also
  // contains the random reserved parameter, so this shows that decoding skips it.
  ASSERT_FALSE(got.Unmarshal(p.Marshal(PerspectiveServer), PerspectiveServer));
  TransportParameters want = p;
  want.MaxUDPPayloadSize = protocol::MaxPacketBufferSize;  // always announced
  EXPECT_EQ(got, want);
}

TEST(TransportParameters, ClientLeavesOutServerOnlyParameters) {
  TransportParameters p = fullServerParameters();
  Bytes b = p.Marshal(PerspectiveClient);
  // A set is enough here because only presence matters; the order is checked in MarshalLayout.
  std::set<uint64_t> ids;
  for (const auto& dp : split(b))
    ids.insert(dp.id);
  for (uint64_t id : {originalDestinationConnectionIDParameterID, statelessResetTokenParameterID,
                      preferredAddressParameterID, retrySourceConnectionIDParameterID}) {
    EXPECT_EQ(ids.count(id), 0u) << id;
  }
  TransportParameters got;
  // Decoding as a client is a second check on the same rule: any of the four server-only
  // parameters would make it fail with a "client sent ..." error.
  ASSERT_FALSE(got.Unmarshal(b, PerspectiveClient));
  TransportParameters want = p;
  want.MaxUDPPayloadSize = protocol::MaxPacketBufferSize;
  // The server-only fields are expected at their defaults although p had them set, since they
  // never reached the wire.
  want.PreferredAddress.reset();
  want.OriginalDestinationConnectionID = {};
  want.RetrySourceConnectionID.reset();
  want.StatelessResetToken.reset();
  EXPECT_EQ(got, want);
}

TEST(TransportParameters, MarshalLayout) {
  TransportParameters p;  // defaults: optional parameters stay out
  // Collects the distinct reserved parameters seen over all rounds.
  std::set<Bytes> greasing;
  // A single pair of encodings could carry the same random parameter by chance. Over 20 rounds the
  // test asks only for two different ones.
  for (int i = 0; i < 20; i++) {
    Bytes b = p.Marshal(PerspectiveServer);
    // Looks at capacity, not size: these default parameters encode to far fewer bytes, so the
    // result must have been given spare room.
    EXPECT_GE(b.capacity(), 256u);
    auto params = split(b);
    // Stops the test before params[0] is read from an empty list.
    ASSERT_GE(params.size(), 1u);
    EXPECT_EQ(params[0].id % 31, 27u);  // reserved: 31 * N + 27
    EXPECT_LE(params[0].value.size(), 15u);
    // ID and value are joined into one key, so a difference in either counts as a different
    // reserved parameter.
    greasing.insert(cat({varint(params[0].id), params[0].value}));
    std::vector<uint64_t> ids;
    // Starts at 1 to leave out the reserved parameter, whose ID is random.
    for (size_t j = 1; j < params.size(); j++)
      ids.push_back(params[j].id);
    // Pins the exact writing order, which is not ascending by ID. IDs 0xa, 0xb, 0xe and 0x20 are
    // missing because their fields hold defaults, while the connection IDs 0 and 0xf are written
    // even when empty.
    EXPECT_EQ(ids, (std::vector<uint64_t>{5, 6, 7, 4, 8, 9, 1, 3, 0, 0xf}));
    // Index 8 is the eighth entry of the ID list above, shifted by one for the reserved parameter
    // in front: ID 3. In the same way index 7 below is ID 1.
    EXPECT_EQ(params[8].value, varint(1452));  // max_udp_payload_size, whatever the record
    EXPECT_EQ(params[7].value, varint(0));     // max_idle_timeout 0 is written too
  }
  EXPECT_GT(greasing.size(), 1u);  // a fresh reserved parameter each time
}

// Rows hold input that must decode without error, including the outermost accepted values, with a
// function that inspects the result. Neighbouring values that must be refused are in
// DecodingErrors.
TEST(TransportParameters, DecodedValues) {
  struct Case {
    std::string name;
    Bytes params;
    std::function<void(const TransportParameters&)> check;
  };
  // 2^62 - 1, the largest number a QUIC varint can hold.
  const uint64_t maxVarint = quicvarint::Max;
  const Case cases[] = {
      {"defaults when absent",
       {},
       [](const TransportParameters& p) {
         EXPECT_EQ(p.AckDelayExponent, 3);
         EXPECT_EQ(p.MaxAckDelay, 25ms);
         EXPECT_EQ(p.MaxDatagramFrameSize, protocol::InvalidByteCount);
         EXPECT_EQ(p.ActiveConnectionIDLimit, 2u);
         EXPECT_EQ(p.MaxUDPPayloadSize, protocol::MaxByteCount);
         EXPECT_EQ(p.MaxIdleTimeout, 0s);
         EXPECT_FALSE(p.PreferredAddress || p.StatelessResetToken || p.RetrySourceConnectionID);
       }},
      {"idle timeout raised to 5 s", numeric(1, 1000),
       [](const TransportParameters& p) { EXPECT_EQ(p.MaxIdleTimeout, 5s); }},
      {"idle timeout 0 is no limit", numeric(1, 0),
       [](const TransportParameters& p) { EXPECT_EQ(p.MaxIdleTimeout, 0s); }},
      {"idle timeout 30 s", numeric(1, 30000),
       [](const TransportParameters& p) { EXPECT_EQ(p.MaxIdleTimeout, 30s); }},
      {"idle timeout beyond a duration saturates", numeric(1, maxVarint),
       [](const TransportParameters& p) {
         // A signed 64-bit nanosecond count ends at 9223372036854775807, which is 9223372036854
         // whole milliseconds. The 2^62 - 1 ms on the wire would overflow that, so the decoder
         // must clamp before converting.
         EXPECT_EQ(p.MaxIdleTimeout, std::chrono::milliseconds(9223372036854));
       }},
      {"max_ack_delay 16383 ms", numeric(0xb, 16383),
       [](const TransportParameters& p) { EXPECT_EQ(p.MaxAckDelay, 16383ms); }},
      {"limits up to the maximum",
       cat({numeric(8, uint64_t(1) << 60), numeric(9, uint64_t(1) << 60), numeric(0xa, 20),
            numeric(3, 1200), numeric(0xe, 2), numeric(0x20, maxVarint)}),
       [](const TransportParameters& p) {
         // 2^60 is itself still allowed; one more is refused in DecodingErrors.
         EXPECT_EQ(p.MaxBidiStreamNum, protocol::MaxStreamCount);
         EXPECT_EQ(p.MaxUniStreamNum, protocol::MaxStreamCount);
         EXPECT_EQ(p.AckDelayExponent, 20);
         EXPECT_EQ(p.MaxUDPPayloadSize, 1200);
         EXPECT_EQ(p.MaxDatagramFrameSize, protocol::MaxByteCount);
       }},
      {"unknown and reserved parameters are skipped",
       cat({param(27, {1, 2, 3}), param(0x1234, {}), param(31 * 255 + 27, Bytes(15, 9)),
            numeric(4, 99)}),
       [](const TransportParameters& p) { EXPECT_EQ(p.InitialMaxData, 99); }},
      {"non-minimal varint of the right length", param(4, {0x80, 0, 0, 7}),
       [](const TransportParameters& p) { EXPECT_EQ(p.InitialMaxData, 7); }},
      {"preferred address", param(0xd, preferredAddress(20)),
       [](const TransportParameters& p) {
         // A fatal check, because the lines below dereference the optional. It leaves only this
         // function, and the loop goes on with the next row.
         ASSERT_TRUE(p.PreferredAddress);
         EXPECT_EQ(p.PreferredAddress->IPv4, (std::array<uint8_t, 4>{10, 0, 0, 1}));
         // The builder wrote 0x11 then 0x51, so this fails if the two bytes are read in the wrong
         // order.
         EXPECT_EQ(p.PreferredAddress->IPv4Port, 0x1151);
         EXPECT_EQ(p.PreferredAddress->IPv6Port, 0x2261);
         EXPECT_EQ(p.PreferredAddress->ConnectionID, cid(Bytes(20, 0xcd)));
         // The last byte of the token shows that the read reached the end of the value.
         EXPECT_EQ(p.PreferredAddress->StatelessResetToken[15], 0xaa);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportParameters p;
    p.InitialMaxData = 12345;  // decoding replaces whatever the record held
    Bytes b = cat({required(PerspectiveServer), c.params});
    Error err = p.Unmarshal(b, PerspectiveServer);
    ASSERT_FALSE(err) << err.message();
    // Only the row without parameters is sure to lack initial_max_data, so only there must the old
    // 12345 have become 0. The test recognises the row by the start of its name; renaming it would
    // silently drop this check.
    if (c.name.starts_with("defaults")) {
      EXPECT_EQ(p.InitialMaxData, 0);
    }
    c.check(p);
  }
}

// Each row must fail with exactly the given reason. Together the rows also fix the order of
// checks: bad values are reported while reading, so a 21-byte ID 0 after a valid one gives the
// length error and not the duplicate error; missing connection IDs come next, duplicates last.
TEST(TransportParameters, DecodingErrors) {
  struct Case {
    std::string name;
    Perspective sentBy;
    Bytes params;  // appended to the required connection IDs unless raw
    std::string err;
    // Set for rows where the usual connection IDs would get in the way: those that leave one out,
    // and the one whose initial source ID is itself malformed.
    bool raw = false;
  };
  // The first refused stream count, 1152921504606846977 in decimal, as the expected messages spell
  // it.
  const uint64_t tooManyStreams = (uint64_t(1) << 60) + 1;
  const Case cases[] = {
      {"client sends original_destination_connection_id", PerspectiveClient, param(0, {1}),
       "client sent an original_destination_connection_id"},
      {"client sends stateless_reset_token", PerspectiveClient, param(2, Bytes(16, 1)),
       "client sent a stateless_reset_token"},
      {"client sends preferred_address", PerspectiveClient, param(0xd, preferredAddress(4)),
       "client sent a preferred_address"},
      {"client sends retry_source_connection_id", PerspectiveClient, param(0x10, {1}),
       "client sent a retry_source_connection_id"},
      {"stateless_reset_token of 15 bytes", PerspectiveServer, param(2, Bytes(15, 1)),
       "wrong length for stateless_reset_token: 15 (expected 16)"},
      {"disable_active_migration with a value", PerspectiveServer, param(0xc, {0}),
       "wrong length for disable_active_migration: 1 (expected empty)"},
      {"parameter longer than the rest", PerspectiveServer, cat({varint(4), varint(5), {1, 2}}),
       "remaining length (2) smaller than parameter length (5)"},
      {"cut inside an ID", PerspectiveServer, {0x40}, "EOF"},
      {"cut before a length", PerspectiveServer, {0x04}, "EOF"},
      {"numeric value missing", PerspectiveServer, param(4, {}),
       "error while reading transport parameter 4: EOF"},
      {"numeric value shorter than its parameter", PerspectiveServer, param(8, {5, 0}),
       "inconsistent transport parameter length for transport parameter 0x8"},
      {"2-byte varint of 5 in a parameter of length 1", PerspectiveServer,
       cat({varint(8), varint(1), {0x40, 5}}),
       "inconsistent transport parameter length for transport parameter 0x8"},
      {"max_udp_payload_size 1199", PerspectiveServer, numeric(3, 1199),
       "invalid value for max_packet_size: 1199 (minimum 1200)"},
      {"initial_max_streams_bidi 2^60 + 1", PerspectiveServer, numeric(8, tooManyStreams),
       "initial_max_streams_bidi too large: 1152921504606846977 (maximum 1152921504606846976)"},
      {"initial_max_streams_uni 2^60 + 1", PerspectiveServer, numeric(9, tooManyStreams),
       "initial_max_streams_uni too large: 1152921504606846977 (maximum 1152921504606846976)"},
      {"ack_delay_exponent 21", PerspectiveServer, numeric(0xa, 21),
       "invalid value for ack_delay_exponent: 21 (maximum 20)"},
      {"max_ack_delay 16384", PerspectiveServer, numeric(0xb, 16384),
       "invalid value for max_ack_delay: 16384ms (maximum 16383ms)"},
      {"active_connection_id_limit 1", PerspectiveServer, numeric(0xe, 1),
       "invalid value for active_connection_id_limit: 1 (minimum 2)"},
      {"preferred_address with an empty ID", PerspectiveServer, param(0xd, preferredAddress(0)),
       "invalid connection ID length: 0"},
      {"preferred_address with a 21-byte ID", PerspectiveServer, param(0xd, preferredAddress(21)),
       "invalid connection ID length: 21"},
      {"preferred_address cut off", PerspectiveServer,
       [] {
         Bytes v = preferredAddress(4);
         // Drops the last token byte, leaving 44 bytes. The parameter's own length matches that,
         // so the failure comes from inside the value and not from the outer length check.
         v.pop_back();
         return param(0xd, v);
       }(),
       "EOF"},
      {"preferred_address longer than its content", PerspectiveServer,
       [] {
         Bytes v = preferredAddress(4);
         // Adds a byte after the token: the parameter declares 46 bytes while its content ends
         // after 45, the two numbers in the expected message.
         v.push_back(0);
         return param(0xd, v);
       }(),
       "expected preferred_address to be 46 long, read 45 bytes"},
      {"initial_source_connection_id of 21 bytes", PerspectiveClient, param(0xf, Bytes(21, 1)),
       "invalid Connection ID length", true},
      {"original_destination_connection_id of 21 bytes", PerspectiveServer, param(0, Bytes(21, 1)),
       "invalid Connection ID length"},
      {"duplicate initial_max_data", PerspectiveClient, cat({numeric(4, 1), numeric(4, 2)}),
       "received duplicate transport parameter 0x4"},
      {"duplicate unknown parameter", PerspectiveServer,
       cat({param(0x1234, {}), param(0x1234, {1})}),
       "received duplicate transport parameter 0x1234"},
      {"duplicate initial_source_connection_id", PerspectiveClient, param(0xf, {5, 6}),
       "received duplicate transport parameter 0xf"},
      {"server without original_destination_connection_id", PerspectiveServer, param(0xf, {1}),
       "missing original_destination_connection_id", true},
      {"missing checked before duplicates", PerspectiveServer,
       cat({param(0xf, {1}), param(0xf, {1})}), "missing original_destination_connection_id", true},
      {"client without initial_source_connection_id", PerspectiveClient, numeric(4, 1),
       "missing initial_source_connection_id", true},
  };
  for (const Case& c : cases) {
    Bytes b = c.raw ? c.params : cat({required(c.sentBy), c.params});
    TransportParameters p;
    Error err = p.Unmarshal(b, c.sentBy);
    ASSERT_TRUE(err) << c.name;
    // Looks for the transport error by type, since its code and reason are checked as fields and
    // not just as text.
    const auto* te = As<qerr::TransportError>(err);
    ASSERT_NE(te, nullptr) << c.name;
    EXPECT_EQ(te->ErrorCode, qerr::TransportParameterError) << c.name;
    // The error was raised on this side, which is why the full text below says "(local)".
    EXPECT_FALSE(te->Remote);
    EXPECT_EQ(te->ErrorMessage, c.err) << c.name;
    EXPECT_EQ(err.message(), "TRANSPORT_PARAMETER_ERROR (local): " + c.err) << c.name;
  }
}

TEST(TransportParameters, SessionTicketForm) {
  // Runs once without and once with datagram support, because the parameter is left out of the
  // ticket form in the first case.
  for (protocol::ByteCount datagrams : {protocol::InvalidByteCount, protocol::ByteCount(1200)}) {
    TransportParameters p = fullServerParameters();
    p.MaxDatagramFrameSize = datagrams;
    // The leading byte stands for content already in the caller's buffer and must survive the
    // call.
    Bytes b{0x77};  // MarshalForSessionTicket appends
    p.MarshalForSessionTicket(b);
    ASSERT_EQ(b[0], 0x77);
    // Removes that byte again, because the reader expects the marshaling version first.
    b.erase(b.begin());
    ASSERT_EQ(b[0], 1);  // marshaling version
    // Version 1 takes a single varint byte, so the parameters begin at offset 1. This form has no
    // reserved parameter in front, so the ID lists below start at the first entry.
    auto params = split(std::span(b).subspan(1));
    std::vector<uint64_t> ids;
    for (const auto& dp : params)
      ids.push_back(dp.id);
    if (datagrams == protocol::InvalidByteCount) {
      EXPECT_EQ(ids, (std::vector<uint64_t>{5, 6, 7, 4, 8, 9, 0xe}));
    } else {
      EXPECT_EQ(ids, (std::vector<uint64_t>{5, 6, 7, 4, 8, 9, 0x20, 0xe}));
    }

    // Reads from b with its version byte, which UnmarshalFromSessionTicket consumes itself.
    platform::base::Reader r(b);
    TransportParameters got;
    ASSERT_FALSE(got.UnmarshalFromSessionTicket(r));
    // Fields are compared one by one because whole records would differ: the idle timeout of 42 s,
    // for one, is not in the ticket.
    EXPECT_EQ(got.InitialMaxStreamDataBidiLocal, p.InitialMaxStreamDataBidiLocal);
    EXPECT_EQ(got.InitialMaxStreamDataBidiRemote, p.InitialMaxStreamDataBidiRemote);
    EXPECT_EQ(got.InitialMaxStreamDataUni, p.InitialMaxStreamDataUni);
    EXPECT_EQ(got.InitialMaxData, p.InitialMaxData);
    EXPECT_EQ(got.MaxBidiStreamNum, p.MaxBidiStreamNum);
    EXPECT_EQ(got.MaxUniStreamNum, p.MaxUniStreamNum);
    EXPECT_EQ(got.ActiveConnectionIDLimit, p.ActiveConnectionIDLimit);
    EXPECT_EQ(got.MaxDatagramFrameSize, datagrams);
    EXPECT_EQ(got.MaxUDPPayloadSize, 0);  // not carried, and no default filled in
    // A server whose settings have not changed must accept its own ticket, even though the
    // restored record lacks most other fields.
    EXPECT_TRUE(p.ValidFor0RTT(got));
  }
}

// Shows where reading a ticket differs from reading the TLS extension: connection IDs may be
// absent or present, and errors come back unwrapped. Value and duplicate checks still apply.
TEST(TransportParameters, SessionTicketFormReading) {
  struct Case {
    std::string name;
    Bytes data;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"server parameters without connection IDs", cat({varint(1), numeric(4, 5)}), ""},
      {"the full TLS form after the version", cat({varint(1), required(PerspectiveServer)}), ""},
      {"unknown version", cat({varint(2), numeric(4, 5)}),
       "unknown transport parameter marshaling version: 2"},
      {"empty", {}, "EOF"},
      {"duplicate", cat({varint(1), numeric(4, 5), numeric(4, 6)}),
       "received duplicate transport parameter 0x4"},
      {"bad value", cat({varint(1), numeric(0xe, 0)}),
       "invalid value for active_connection_id_limit: 0 (minimum 2)"},
  };
  for (const Case& c : cases) {
    platform::base::Reader r(c.data);
    TransportParameters p;
    Error err = p.UnmarshalFromSessionTicket(r);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      // Success also means that the reader was used up to its end.
      EXPECT_EQ(r.Len(), 0u);
    } else {
      EXPECT_EQ(err.message(), c.err) << c.name;  // not wrapped into a TransportError
      EXPECT_EQ(As<qerr::TransportError>(err), nullptr) << c.name;
    }
  }
}

TEST(TransportParameters, ValidFor0RTTAndForUpdate) {
  // Only fields that take part in the comparisons are set; the others keep their defaults on both
  // sides.
  TransportParameters saved;
  saved.InitialMaxStreamDataBidiLocal = 100;
  saved.InitialMaxStreamDataBidiRemote = 100;
  saved.InitialMaxStreamDataUni = 100;
  saved.InitialMaxData = 100;
  saved.MaxBidiStreamNum = 10;
  saved.MaxUniStreamNum = 10;
  // Leaves room to move by one in both directions without reaching the protocol minimum of 2.
  saved.ActiveConnectionIDLimit = 4;
  saved.MaxDatagramFrameSize = 1000;
  struct Case {
    std::string name;
    // Applied to a copy of the remembered parameters, so each row differs from them only in what
    // it changes.
    std::function<void(TransportParameters&)> change;
    bool for0RTT, forUpdate;
  };
  const Case cases[] = {
      {"same", [](TransportParameters&) {}, true, true},
      {"larger limits",
       [](TransportParameters& p) {
         p.InitialMaxData = 200;
         p.MaxBidiStreamNum = 20;
         p.MaxDatagramFrameSize = 2000;
       },
       true, true},
      {"connection-ID limit grows", [](TransportParameters& p) { p.ActiveConnectionIDLimit = 5; },
       false, true},
      {"connection-ID limit shrinks", [](TransportParameters& p) { p.ActiveConnectionIDLimit = 3; },
       false, false},
      {"smaller bidi local window",
       [](TransportParameters& p) { p.InitialMaxStreamDataBidiLocal = 99; }, false, false},
      {"smaller bidi remote window",
       [](TransportParameters& p) { p.InitialMaxStreamDataBidiRemote = 99; }, false, false},
      {"smaller uni window", [](TransportParameters& p) { p.InitialMaxStreamDataUni = 99; }, false,
       false},
      {"smaller connection window", [](TransportParameters& p) { p.InitialMaxData = 99; }, false,
       false},
      {"fewer bidi streams", [](TransportParameters& p) { p.MaxBidiStreamNum = 9; }, false, false},
      {"fewer uni streams", [](TransportParameters& p) { p.MaxUniStreamNum = 9; }, false, false},
      {"datagrams turned off",
       [](TransportParameters& p) { p.MaxDatagramFrameSize = protocol::InvalidByteCount; }, false,
       false},
      {"smaller datagrams", [](TransportParameters& p) { p.MaxDatagramFrameSize = 999; }, false,
       false},
  };
  for (const Case& c : cases) {
    // A fresh copy per row keeps one row's change out of the next.
    TransportParameters current = saved;
    c.change(current);
    // The direction matters: the method is called on the current parameters and takes the
    // remembered ones. Swapped, the "larger limits" row would fail.
    EXPECT_EQ(current.ValidFor0RTT(saved), c.for0RTT) << c.name;
    EXPECT_EQ(current.ValidForUpdate(saved), c.forUpdate) << c.name;
  }
  // Without remembered datagram support, the current setting does not matter.
  TransportParameters noDatagrams = saved;
  // The remembered side has datagrams off as well, unlike in the "datagrams turned off" row, where
  // 1000 was remembered and both answers are false.
  noDatagrams.MaxDatagramFrameSize = protocol::InvalidByteCount;
  TransportParameters current = saved;
  current.MaxDatagramFrameSize = protocol::InvalidByteCount;
  EXPECT_TRUE(current.ValidFor0RTT(noDatagrams));
  EXPECT_TRUE(current.ValidForUpdate(noDatagrams));
}

TEST(TransportParameters, String) {
  // Byte counts print in decimal, so 0x1234 appears as 4660, and IDs and the token in hex. The
  // expected text has no entry for the preferred address, the migration flag or MaxUDPPayloadSize,
  // although the first two are set.
  EXPECT_EQ(fullServerParameters().String(),
            "&wire.TransportParameters{OriginalDestinationConnectionID: decafbad, "
            "InitialSourceConnectionID: deadc0de, RetrySourceConnectionID: deadbeef, "
            "InitialMaxStreamDataBidiLocal: 4660, InitialMaxStreamDataBidiRemote: 9029, "
            "InitialMaxStreamDataUni: 13398, InitialMaxData: 17767, MaxBidiStreamNum: 1337, "
            "MaxUniStreamNum: 7331, MaxIdleTimeout: 42s, AckDelayExponent: 14, MaxAckDelay: "
            "37ms, ActiveConnectionIDLimit: 123, StatelessResetToken: "
            "0x0102030405060708090a0b0c0d0e0f10, MaxDatagramFrameSize: 876}");
  // With defaults, the retry ID, reset token and datagram size vanish from the text, while empty
  // mandatory IDs print as "(empty)".
  TransportParameters p;
  // This and the next value exercise the duration format: 90 s becomes 1m30s, and 16383 ms becomes
  // 16.383s, whereas the 37 ms above stayed in milliseconds.
  p.MaxIdleTimeout = 90s;
  p.MaxAckDelay = 16383ms;
  EXPECT_EQ(p.String(),
            "&wire.TransportParameters{OriginalDestinationConnectionID: (empty), "
            "InitialSourceConnectionID: (empty), InitialMaxStreamDataBidiLocal: 0, "
            "InitialMaxStreamDataBidiRemote: 0, InitialMaxStreamDataUni: 0, InitialMaxData: 0, "
            "MaxBidiStreamNum: 0, MaxUniStreamNum: 0, MaxIdleTimeout: 1m30s, AckDelayExponent: "
            "3, MaxAckDelay: 16.383s, ActiveConnectionIDLimit: 2}");
}

}  // namespace
}  // namespace quic::wire
