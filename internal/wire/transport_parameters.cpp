/*
 * Encodes and decodes QUIC transport parameters as a run of ID, length and value, in two forms:
 * the TLS extension and the shorter one kept in a session ticket. Both decoders share
 * unmarshalParameters, which resets the record, sends numeric parameters through one path and the
 * others through a switch, then checks for missing and repeated ones. A failed decode can leave
 * the record partly filled, so its values must not be used. The two ValidFor methods compare a
 * current record with a remembered one.
 */
#include "internal/wire/transport_parameters.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "internal/qerr/errors.h"
#include "platform/base/bigendian.h"
#include "platform/base/random.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "quicvarint/varint.h"

namespace quic::wire {

using platform::base::Reader;
using protocol::ByteCount;
using protocol::Perspective;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

constexpr size_t kStatelessResetTokenLen = 16;
// IPv4 address and port, IPv6 address and port, connection-ID length.
constexpr size_t kPreferredAddressFixedLen = 4 + 2 + 16 + 2 + 1;

// The largest whole number of milliseconds a nanosecond duration holds. A peer may announce an
// idle time-out of up to 2^62 - 1 ms, far beyond it.
constexpr uint64_t kMaxDurationMillis = uint64_t(nanoseconds::max().count() / 1000000);

uint64_t wholeMillis(nanoseconds d) {
  // The cast drops fractions: 1.9 ms becomes 1. d must not be negative, or the unsigned result
  // would be huge.
  return uint64_t(std::chrono::duration_cast<milliseconds>(d).count());
}

void appendNumericParameter(std::vector<uint8_t>& b, transportParameterID id, uint64_t v) {
  quicvarint::Append(b, id);
  // The length is the size of the value's own varint: 1200 takes two bytes, so the length is 2.
  // readNumericParameter insists on this agreement.
  quicvarint::Append(b, uint64_t(quicvarint::Len(v)));
  quicvarint::Append(b, v);
}

// The flow-control and stream limits, in the order both encodings use.
void appendLimits(std::vector<uint8_t>& b, const TransportParameters& p) {
  // All six are written whatever their value, unlike the parameters that Marshal leaves out at
  // their defaults.
  appendNumericParameter(b, initialMaxStreamDataBidiLocalParameterID,
                         uint64_t(p.InitialMaxStreamDataBidiLocal));
  appendNumericParameter(b, initialMaxStreamDataBidiRemoteParameterID,
                         uint64_t(p.InitialMaxStreamDataBidiRemote));
  appendNumericParameter(b, initialMaxStreamDataUniParameterID,
                         uint64_t(p.InitialMaxStreamDataUni));
  appendNumericParameter(b, initialMaxDataParameterID, uint64_t(p.InitialMaxData));
  appendNumericParameter(b, initialMaxStreamsBidiParameterID, uint64_t(p.MaxBidiStreamNum.value));
  appendNumericParameter(b, initialMaxStreamsUniParameterID, uint64_t(p.MaxUniStreamNum.value));
}

void appendBytesParameter(std::vector<uint8_t>& b, transportParameterID id,
                          std::span<const uint8_t> v) {
  // An empty v gives just the ID and a zero length, which is how a flag such as
  // disable_active_migration is sent.
  quicvarint::Append(b, id);
  quicvarint::Append(b, v.size());
  b.insert(b.end(), v.begin(), v.end());
}

void appendPreferredAddress(std::vector<uint8_t>& b, const PreferredAddress& pa) {
  quicvarint::Append(b, preferredAddressParameterID);
  // The length has to be known before the fields are written: with an 8-byte connection ID it is
  // 25 + 8 + 16 = 49. The fields below must keep the order in which readPreferredAddress takes
  // them.
  quicvarint::Append(
      b, kPreferredAddressFixedLen + size_t(pa.ConnectionID.Len()) + kStatelessResetTokenLen);
  b.insert(b.end(), pa.IPv4.begin(), pa.IPv4.end());
  platform::base::AppendBE16(b, pa.IPv4Port);
  b.insert(b.end(), pa.IPv6.begin(), pa.IPv6.end());
  platform::base::AppendBE16(b, pa.IPv6Port);
  b.push_back(uint8_t(pa.ConnectionID.Len()));
  b.insert(b.end(), pa.ConnectionID.Bytes().begin(), pa.ConnectionID.Bytes().end());
  b.insert(b.end(), pa.StatelessResetToken.begin(), pa.StatelessResetToken.end());
}

template <size_t N>
void readArray(Reader& r, std::array<uint8_t, N>& out) {
  // Does not check how much is left: the caller must have made sure that r holds N bytes.
  auto s = r.Next(N);
  std::copy(s.begin(), s.end(), out.begin());
}

// r holds at least length bytes (checked by the caller).
Result<protocol::ConnectionID> readConnectionIDParameter(Reader& r, uint64_t length) {
  // Checked before the conversion to int, so a huge length cannot be narrowed into a plausible
  // one. Length zero passes, unlike in a preferred address.
  if (length > uint64_t(protocol::MaxConnIDLen)) return protocol::ErrInvalidConnectionIDLen;
  return protocol::ReadConnectionID(r, int(length));
}

// The varint is read from r itself, not from the parameter's bytes alone, so that a value
// whose encoding disagrees with the parameter length is reported as such.
Result<uint64_t> readNumericParameter(Reader& r, uint64_t id, uint64_t length) {
  size_t before = r.Len();
  auto v = quicvarint::Read(r);
  if (!v.ok()) {
    return Errorf("error while reading transport parameter {}: {}", id, v.error().message());
  }
  // Compares the bytes the varint really took with the declared length. A declared length of 1
  // before a two-byte varint is rejected here, although the read itself succeeded by running into
  // the next parameter.
  if (before - r.Len() != length) {
    return Errorf("inconsistent transport parameter length for transport parameter {:#x}", id);
  }
  return *v;
}

Error readPreferredAddress(Reader& r, uint64_t length, PreferredAddress& pa) {
  size_t before = r.Len();
  // Covers everything up to and including the connection-ID length byte, so none of the reads down
  // to ReadByte can run short.
  if (r.Len() < kPreferredAddressFixedLen) return ErrEOF;
  readArray(r, pa.IPv4);
  pa.IPv4Port = platform::base::LoadBE16(r.Next(2).data());
  readArray(r, pa.IPv6);
  pa.IPv6Port = platform::base::LoadBE16(r.Next(2).data());
  uint8_t idLen = *r.ReadByte();
  // A preferred address needs a connection ID of its own, so zero is refused here. The upper bound
  // is checked before the ID is parsed.
  if (idLen == 0 || idLen > protocol::MaxConnIDLen) {
    return Errorf("invalid connection ID length: {}", idLen);
  }
  // The second check is possible only now that the ID length is known; it covers the ID and the
  // token together.
  if (r.Len() < size_t(idLen) + kStatelessResetTokenLen) return ErrEOF;
  pa.ConnectionID = protocol::ParseConnectionID(r.Next(idLen));
  readArray(r, pa.StatelessResetToken);
  size_t read = before - r.Len();
  // The reads above were bounded by the whole input, not by this parameter. An 8-byte ID makes 49
  // bytes; any other declared length means that the fields and the parameter boundary disagree.
  if (read != length) {
    return Errorf("expected preferred_address to be {} long, read {} bytes", length, read);
  }
  return nullptr;
}

Error setStreamLimit(protocol::StreamNum& out, uint64_t v, std::string_view name) {
  // Checked before the conversion, and out keeps its old value on failure. The name only serves
  // the error text.
  if (v > uint64_t(protocol::MaxStreamCount)) {
    return Errorf("{} too large: {} (maximum {})", name, v, protocol::MaxStreamCount);
  }
  out = int64_t(v);
  return nullptr;
}

Error readNumericValue(TransportParameters& p, transportParameterID id, uint64_t v) {
  // The caller has already filtered the ID with isNumericParameter, so each ID accepted there
  // needs a case here.
  switch (id) {
    case maxIdleTimeoutParameterID: {
      // Without the clamp, converting to nanoseconds would overflow: the largest whole count is
      // 9223372036854 ms, and anything above is stored as that.
      nanoseconds d = milliseconds(std::min(v, kMaxDurationMillis));
      // Zero stays zero, because in QUIC it means that the peer sets no idle time-out. Any other
      // value below the minimum is raised to it rather than rejected.
      if (d != nanoseconds::zero() && d < protocol::MinRemoteIdleTimeout) {
        d = protocol::MinRemoteIdleTimeout;
      }
      p.MaxIdleTimeout = d;
      break;
    }
    case maxUDPPayloadSizeParameterID:
      if (v < 1200) return Errorf("invalid value for max_packet_size: {} (minimum 1200)", v);
      p.MaxUDPPayloadSize = ByteCount(v);
      break;
    case initialMaxDataParameterID:
      // No range check is needed for the byte limits: a varint is below 2^62 and so fits a signed
      // 64-bit integer.
      p.InitialMaxData = ByteCount(v);
      break;
    case initialMaxStreamDataBidiLocalParameterID:
      p.InitialMaxStreamDataBidiLocal = ByteCount(v);
      break;
    case initialMaxStreamDataBidiRemoteParameterID:
      p.InitialMaxStreamDataBidiRemote = ByteCount(v);
      break;
    case initialMaxStreamDataUniParameterID:
      p.InitialMaxStreamDataUni = ByteCount(v);
      break;
    case initialMaxStreamsBidiParameterID:
      return setStreamLimit(p.MaxBidiStreamNum, v, "initial_max_streams_bidi");
    case initialMaxStreamsUniParameterID:
      return setStreamLimit(p.MaxUniStreamNum, v, "initial_max_streams_uni");
    case ackDelayExponentParameterID:
      // The comparison uses the full value, before the cast to uint8_t; otherwise 259 would be
      // stored as 3.
      if (v > protocol::MaxAckDelayExponent) {
        return Errorf("invalid value for ack_delay_exponent: {} (maximum {})", v,
                      unsigned(protocol::MaxAckDelayExponent));
      }
      p.AckDelayExponent = uint8_t(v);
      break;
    case maxAckDelayParameterID: {
      // The bound is converted to milliseconds, the unit on the wire, so v can be compared before
      // it becomes a duration.
      uint64_t maxMillis = wholeMillis(protocol::MaxMaxAckDelay);
      if (v > maxMillis) {
        return Errorf("invalid value for max_ack_delay: {}ms (maximum {}ms)", v, maxMillis);
      }
      p.MaxAckDelay = milliseconds(v);
      break;
    }
    case activeConnectionIDLimitParameterID:
      if (v < 2) {
        return Errorf("invalid value for active_connection_id_limit: {} (minimum 2)", v);
      }
      p.ActiveConnectionIDLimit = v;
      break;
    case maxDatagramFrameSizeParameterID:
      p.MaxDatagramFrameSize = ByteCount(v);
      break;
    default:
      // Reached only if isNumericParameter accepts an ID that has no case above, which is a
      // programming error and not bad input.
      fatal("transport parameter {:#x} is not numeric", uint64_t(id));
  }
  return nullptr;
}

bool isNumericParameter(uint64_t id) {
  // The range relies on the standard numbering, where 0x03 to 0x0b are consecutive and all
  // numeric. Widening it without adding a case to readNumericValue would let a peer's input reach
  // the fatal default.
  return id == maxIdleTimeoutParameterID ||
         (id >= maxUDPPayloadSizeParameterID && id <= maxAckDelayParameterID) ||
         id == activeConnectionIDLimitParameterID || id == maxDatagramFrameSizeParameterID;
}

// The four "client sent" errors answer parameters that only a server may send; the two "missing"
// ones are raised after the whole input has been read.
const Error errClientSentOriginalDestinationConnectionID =
    NewError("client sent an original_destination_connection_id");
const Error errClientSentStatelessResetToken = NewError("client sent a stateless_reset_token");
const Error errClientSentPreferredAddress = NewError("client sent a preferred_address");
const Error errClientSentRetrySourceConnectionID =
    NewError("client sent a retry_source_connection_id");
const Error errMissingOriginalDestinationConnectionID =
    NewError("missing original_destination_connection_id");
const Error errMissingInitialSourceConnectionID = NewError("missing initial_source_connection_id");

// Decodes parameters from r to its end into p, which starts from the defaults. fromTicket
// leaves out the checks that only the TLS extension form needs.
Error unmarshalParameters(TransportParameters& p, Reader& r, Perspective sentBy, bool fromTicket) {
  // The assignment also clears whatever an earlier decode left in p, so a reused record does not
  // mix old and new values.
  p = TransportParameters{};  // AckDelayExponent 3, MaxAckDelay 25 ms, no datagrams, limit 2
  bool client = sentBy == protocol::PerspectiveClient;
  // Separate flags are needed because a connection ID may be empty: the field's value alone cannot
  // tell an empty ID from a missing one.
  bool sawOriginalDestinationConnectionID = false;
  bool sawInitialSourceConnectionID = false;
  // Every parameter takes at least two bytes, so this is bounded by the input's size.
  std::vector<uint64_t> ids;
  ids.reserve(24);
  while (r.Len() > 0) {
    auto id = quicvarint::Read(r);
    if (!id.ok()) return id.error();
    auto length = quicvarint::Read(r);
    if (!length.ok()) return length.error();
    // Comes before the branches because they rely on it: the fixed-size reads and the skip below
    // assume that the declared bytes are present. With 10 bytes left, a length of 12 ends the
    // decode here.
    if (r.Len() < *length) {
      return Errorf("remaining length ({}) smaller than parameter length ({})", r.Len(), *length);
    }
    // Recorded before the ID is looked at, so a repeated unknown parameter is also found at the
    // end.
    ids.push_back(*id);
    if (isNumericParameter(*id)) {
      auto v = readNumericParameter(r, *id, *length);
      if (!v.ok()) return v.error();
      if (Error err = readNumericValue(p, transportParameterID(*id), *v)) return err;
      continue;
    }
    switch (*id) {
      case originalDestinationConnectionIDParameterID: {
        // The role is checked before the content, so a client gets this error even if the value is
        // malformed as well.
        if (client) return errClientSentOriginalDestinationConnectionID;
        auto c = readConnectionIDParameter(r, *length);
        if (!c.ok()) return c.error();
        p.OriginalDestinationConnectionID = *c;
        sawOriginalDestinationConnectionID = true;
        break;
      }
      case statelessResetTokenParameterID: {
        if (client) return errClientSentStatelessResetToken;
        // Together with the check on the remaining length, this guarantees the 16 bytes that
        // readArray needs.
        if (*length != kStatelessResetTokenLen) {
          return Errorf("wrong length for stateless_reset_token: {} (expected 16)", *length);
        }
        protocol::StatelessResetToken t{};
        readArray(r, t);
        p.StatelessResetToken = t;
        break;
      }
      case disableActiveMigrationParameterID:
        // Presence alone carries the meaning, so a value of any length is an error.
        if (*length != 0) {
          return Errorf("wrong length for disable_active_migration: {} (expected empty)", *length);
        }
        p.DisableActiveMigration = true;
        break;
      case preferredAddressParameterID: {
        if (client) return errClientSentPreferredAddress;
        // Decoded into a local first, so p never holds a half-read address.
        PreferredAddress pa;
        if (Error err = readPreferredAddress(r, *length, pa)) return err;
        p.PreferredAddress = pa;
        break;
      }
      case initialSourceConnectionIDParameterID: {
        auto c = readConnectionIDParameter(r, *length);
        if (!c.ok()) return c.error();
        p.InitialSourceConnectionID = *c;
        sawInitialSourceConnectionID = true;
        break;
      }
      case retrySourceConnectionIDParameterID: {
        if (client) return errClientSentRetrySourceConnectionID;
        auto c = readConnectionIDParameter(r, *length);
        if (!c.ok()) return c.error();
        p.RetrySourceConnectionID = *c;
        break;
      }
      default:
        // Unknown and reserved (greasing) parameters are ignored.
        r.Skip(size_t(*length));
        break;
    }
  }
  // A ticket stores no connection IDs, so these checks would reject every ticket.
  if (!fromTicket) {
    if (!client && !sawOriginalDestinationConnectionID) {
      return errMissingOriginalDestinationConnectionID;
    }
    // Zero can only mean that the parameter was absent, since received values below 1200 were
    // refused. The maximum then stands for no limit.
    if (p.MaxUDPPayloadSize == 0) p.MaxUDPPayloadSize = protocol::MaxByteCount;
    if (!sawInitialSourceConnectionID) return errMissingInitialSourceConnectionID;
  }
  // Sorting puts equal IDs side by side: 4, 1, 4 becomes 1, 4, 4 and reports 0x4. A later value
  // has already overwritten the earlier one by now, which the returned error makes harmless only
  // if the caller drops the record.
  std::sort(ids.begin(), ids.end());
  auto dup = std::adjacent_find(ids.begin(), ids.end());
  if (dup != ids.end()) return Errorf("received duplicate transport parameter {:#x}", *dup);
  return nullptr;
}

// A remembered max_datagram_frame_size that the current value no longer allows.
bool datagramsShrank(const TransportParameters& current, const TransportParameters& saved) {
  // With nothing remembered the answer is false. With 1200 remembered, both an absent value and
  // 1199 count as shrinking.
  return saved.MaxDatagramFrameSize != protocol::InvalidByteCount &&
         (current.MaxDatagramFrameSize == protocol::InvalidByteCount ||
          current.MaxDatagramFrameSize < saved.MaxDatagramFrameSize);
}

// The flow-control and stream limits are all at least the remembered ones.
bool limitsAtLeast(const TransportParameters& p, const TransportParameters& saved) {
  // One lower limit is enough to fail: a sender still working with the remembered values could
  // otherwise exceed what is now allowed. Datagrams and the connection-ID limit are compared by
  // the callers.
  return p.InitialMaxStreamDataBidiLocal >= saved.InitialMaxStreamDataBidiLocal &&
         p.InitialMaxStreamDataBidiRemote >= saved.InitialMaxStreamDataBidiRemote &&
         p.InitialMaxStreamDataUni >= saved.InitialMaxStreamDataUni &&
         p.InitialMaxData >= saved.InitialMaxData && p.MaxBidiStreamNum >= saved.MaxBidiStreamNum &&
         p.MaxUniStreamNum >= saved.MaxUniStreamNum;
}

}  // namespace

std::vector<uint8_t> TransportParameters::Marshal(Perspective sentBy) const {
  std::vector<uint8_t> b;
  b.reserve(256);
  // A reserved parameter (ID 31 * N + 27) keeps peers from choking on unknown ones.
  std::array<uint8_t, 18> r{};
  // The kernel's source does not fail once initialised; a zero draw is still a valid parameter.
  (void)platform::base::RandomBytes(r);
  // The first random byte picks the ID, from 27 to 31 * 255 + 27 = 7932. The low four bits of the
  // second pick a length of 0 to 15, and since the value starts at index 2 it ends within the 18
  // bytes.
  appendBytesParameter(b, transportParameterID(31 * uint64_t(r[0]) + 27),
                       std::span(r).subspan(2, r[1] & 15));

  appendLimits(b, *this);
  appendNumericParameter(b, maxIdleTimeoutParameterID, wholeMillis(MaxIdleTimeout));
  // Whatever the record says: this is the largest packet this side can receive.
  appendNumericParameter(b, maxUDPPayloadSizeParameterID, uint64_t(protocol::MaxPacketBufferSize));
  // Parameters at their default are left out, here and below, because the decoder starts from the
  // same defaults.
  if (MaxAckDelay != protocol::DefaultMaxAckDelay) {
    appendNumericParameter(b, maxAckDelayParameterID, wholeMillis(MaxAckDelay));
  }
  if (AckDelayExponent != protocol::DefaultAckDelayExponent) {
    appendNumericParameter(b, ackDelayExponentParameterID, AckDelayExponent);
  }
  if (DisableActiveMigration) appendBytesParameter(b, disableActiveMigrationParameterID, {});
  bool server = sentBy == protocol::PerspectiveServer;
  // The parameters in this block, and the retry ID further down, are the ones that
  // unmarshalParameters refuses from a client.
  if (server) {
    if (StatelessResetToken) {
      appendBytesParameter(b, statelessResetTokenParameterID, *StatelessResetToken);
    }
    // Written even when the ID is empty, because the client's decode fails if a server leaves it
    // out.
    appendBytesParameter(b, originalDestinationConnectionIDParameterID,
                         OriginalDestinationConnectionID.Bytes());
    if (PreferredAddress) appendPreferredAddress(b, *PreferredAddress);
  }
  if (ActiveConnectionIDLimit != protocol::DefaultActiveConnectionIDLimit) {
    appendNumericParameter(b, activeConnectionIDLimitParameterID, ActiveConnectionIDLimit);
  }
  // Both sides send this one unconditionally; the peer's decode requires it.
  appendBytesParameter(b, initialSourceConnectionIDParameterID, InitialSourceConnectionID.Bytes());
  if (server && RetrySourceConnectionID) {
    appendBytesParameter(b, retrySourceConnectionIDParameterID, RetrySourceConnectionID->Bytes());
  }
  if (MaxDatagramFrameSize != protocol::InvalidByteCount) {
    appendNumericParameter(b, maxDatagramFrameSizeParameterID, uint64_t(MaxDatagramFrameSize));
  }
  return b;
}

Error TransportParameters::Unmarshal(std::span<const uint8_t> data, Perspective sentBy) {
  Reader r(data);
  if (Error err = unmarshalParameters(*this, r, sentBy, false)) {
    // Only the message survives from the inner error. Every failure, including a truncated varint,
    // reaches the caller under the same transport error code.
    return qerr::TransportError{
        .ErrorCode = qerr::TransportParameterError,
        .ErrorMessage = err.message(),
    };
  }
  return nullptr;
}

void TransportParameters::MarshalForSessionTicket(std::vector<uint8_t>& b) const {
  // The version comes first so that a reader can refuse a different layout before interpreting
  // anything. It has to change whenever the meaning of the stored data does.
  quicvarint::Append(b, transportParameterMarshalingVersion);
  appendLimits(b, *this);
  if (MaxDatagramFrameSize != protocol::InvalidByteCount) {
    appendNumericParameter(b, maxDatagramFrameSizeParameterID, uint64_t(MaxDatagramFrameSize));
  }
  // Unlike in Marshal, it is written even at its default, so the remembered value does not depend
  // on the default in force when the ticket is read.
  appendNumericParameter(b, activeConnectionIDLimitParameterID, ActiveConnectionIDLimit);
}

Error TransportParameters::UnmarshalFromSessionTicket(Reader& r) {
  auto version = quicvarint::Read(r);
  if (!version.ok()) return version.error();
  if (*version != transportParameterMarshalingVersion) {
    return Errorf("unknown transport parameter marshaling version: {}", *version);
  }
  // A ticket remembers the server's parameters, hence the perspective. The decode consumes r to
  // its end, so nothing else may follow the parameters in the ticket.
  return unmarshalParameters(*this, r, protocol::PerspectiveServer, true);
}

bool TransportParameters::ValidFor0RTT(const TransportParameters& saved) const {
  if (datagramsShrank(*this, saved)) return false;
  // The connection-ID limit must be equal here, not just at least as large: with 2 remembered, a
  // current 4 fails this check but passes ValidForUpdate.
  return limitsAtLeast(*this, saved) && ActiveConnectionIDLimit == saved.ActiveConnectionIDLimit;
}

bool TransportParameters::ValidForUpdate(const TransportParameters& saved) const {
  if (datagramsShrank(*this, saved)) return false;
  // Here the connection-ID limit may grow like the other limits; only a decrease is refused.
  return limitsAtLeast(*this, saved) && ActiveConnectionIDLimit >= saved.ActiveConnectionIDLimit;
}

std::string TransportParameters::String() const {
  std::string s = fmt::format(
      "&wire.TransportParameters{{OriginalDestinationConnectionID: {}, "
      "InitialSourceConnectionID: {}, ",
      OriginalDestinationConnectionID, InitialSourceConnectionID);
  // Optional fields are printed only when set, so their absence from the text shows that they were
  // not present.
  if (RetrySourceConnectionID) {
    s += fmt::format("RetrySourceConnectionID: {}, ", *RetrySourceConnectionID);
  }
  s += fmt::format(
      "InitialMaxStreamDataBidiLocal: {}, InitialMaxStreamDataBidiRemote: {}, "
      "InitialMaxStreamDataUni: {}, InitialMaxData: {}, MaxBidiStreamNum: {}, "
      "MaxUniStreamNum: {}, MaxIdleTimeout: {}, AckDelayExponent: {}, MaxAckDelay: {}, "
      "ActiveConnectionIDLimit: {}",
      InitialMaxStreamDataBidiLocal, InitialMaxStreamDataBidiRemote, InitialMaxStreamDataUni,
      InitialMaxData, MaxBidiStreamNum, MaxUniStreamNum, FormatDuration(MaxIdleTimeout),
      unsigned(AckDelayExponent), FormatDuration(MaxAckDelay), ActiveConnectionIDLimit);
  if (StatelessResetToken)
    s += ", StatelessResetToken: 0x" + platform::base::Hex(*StatelessResetToken);
  if (MaxDatagramFrameSize != protocol::InvalidByteCount) {
    s += fmt::format(", MaxDatagramFrameSize: {}", MaxDatagramFrameSize);
  }
  s += "}";
  return s;
}

}  // namespace quic::wire
