// Transport parameters. Input: one mode byte, then the encoding. Mode bit 0 chooses the
// sender (server or client), bit 1 the session-ticket form instead of the TLS extension.
// Whatever decodes is encoded again and decoded back; the two records must agree.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/qerr/errors.h"
#include "internal/wire/transport_parameters.h"

namespace {

using namespace quic;
using namespace quic::wire;

void check(bool ok, const char* what) {
  if (!ok) fatal("transport parameters fuzz: {}", what);
}

// The fields the session-ticket form carries, on top of a default record.
TransportParameters ticketFields(const TransportParameters& p) {
  // Fields not copied here keep their defaults, so the comparison in roundTripTicket also fails if
  // decoding a ticket sets any other compared field.
  TransportParameters t;
  t.InitialMaxStreamDataBidiLocal = p.InitialMaxStreamDataBidiLocal;
  t.InitialMaxStreamDataBidiRemote = p.InitialMaxStreamDataBidiRemote;
  t.InitialMaxStreamDataUni = p.InitialMaxStreamDataUni;
  t.InitialMaxData = p.InitialMaxData;
  t.MaxBidiStreamNum = p.MaxBidiStreamNum;
  t.MaxUniStreamNum = p.MaxUniStreamNum;
  t.MaxDatagramFrameSize = p.MaxDatagramFrameSize;
  t.ActiveConnectionIDLimit = p.ActiveConnectionIDLimit;
  return t;
}

void roundTripTicket(const TransportParameters& p) {
  std::vector<uint8_t> b;
  p.MarshalForSessionTicket(b);
  platform::base::Reader r(b);
  TransportParameters again;
  // An Error converts to true on failure, so the negation passes only when decoding succeeded.
  check(!again.UnmarshalFromSessionTicket(r), "session-ticket form does not decode");
  check(again == ticketFields(p), "session-ticket form differs");
  // The check above showed both records equal, so this requires that unchanged limits count as
  // acceptable, for 0-RTT and for an update.
  check(again.ValidFor0RTT(ticketFields(p)) && again.ValidForUpdate(ticketFields(p)),
        "remembered parameters do not allow themselves");
}

void wireForm(std::span<const uint8_t> data, protocol::Perspective sentBy) {
  TransportParameters p;
  Error err = p.Unmarshal(data, sentBy);
  // Refused input is a normal outcome, but it must carry the transport error code checked here;
  // there is then no record to round-trip.
  if (err) {
    const auto* te = As<qerr::TransportError>(err);
    check(te != nullptr && te->ErrorCode == qerr::TransportParameterError,
          "failure is not a TRANSPORT_PARAMETER_ERROR");
    return;
  }
  (void)p.String();
  std::vector<uint8_t> b = p.Marshal(sentBy);
  TransportParameters again;
  check(!again.Unmarshal(b, sentBy), "own encoding does not decode");
  // The encoding is expected to carry this constant whatever value p decoded. The field is
  // therefore checked alone, then overwritten with p's value so that the full comparison below
  // covers the other fields.
  check(again.MaxUDPPayloadSize == protocol::MaxPacketBufferSize, "max_udp_payload_size");
  again.MaxUDPPayloadSize = p.MaxUDPPayloadSize;
  check(again == p, "decoded again differently");
  roundTripTicket(p);
}

void ticketForm(std::span<const uint8_t> data) {
  platform::base::Reader r(data);
  TransportParameters p;
  // Unlike in wireForm, any error is accepted here, whatever its type.
  if (p.UnmarshalFromSessionTicket(r)) return;
  check(r.Len() == 0, "session-ticket form not read to its end");
  (void)p.String();
  roundTripTicket(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  // Bit 1 wins over bit 0, and higher bits are ignored: modes 2 and 3 both read a ticket, while
  // mode 5 acts like 1, a client's extension.
  if (mode & 2) {
    ticketForm(rest);
  } else {
    wireForm(rest, mode & 1 ? protocol::PerspectiveClient : protocol::PerspectiveServer);
  }
  return 0;
}
