// The client's crypto setup: its engine connection, and the session-state data it keeps with a
// cached session (the server's transport parameters and the RTT) for 0-RTT on a later
// connection.

#include "internal/handshake/crypto_setup_impl.h"
#include "internal/handshake/session_ticket.h"
#include "platform/base/reader.h"
#include "quicvarint/varint.h"

namespace quic::handshake {

std::unique_ptr<CryptoSetup> NewCryptoSetupClient(
    const protocol::ConnectionID& connID, const wire::TransportParameters& tp,
    std::shared_ptr<const platform::tls::Config> tlsConf, utils::RTTStats& rttStats,
    std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
    protocol::VersionNumber version) {
  auto cs = newCryptoSetup(connID, tp, rttStats, std::move(tracer), std::move(logger),
                           protocol::PerspectiveClient, version);
  pellix::QUICConfig qc;
  qc.tlsConfig = std::move(tlsConf);
  // As on the server: callbacks come only inside calls of the crypto setup.
  cryptoSetup* self = cs.get();
  cs->tlsConf = pellix::SetupConfigForClient(
      qc, [self] { return self->marshalDataForSessionState(); },
      [self](std::span<const uint8_t> data) { self->handleDataFromSessionState(data); });
  cs->conn = pellix::QUICClient(std::move(qc));
  // Before Start the engine only stores the parameters; a failure would be sticky and come
  // back from StartHandshake.
  Error ignored = cs->conn->SetTransportParameters(tp.Marshal(protocol::PerspectiveClient));
  (void)ignored;
  return cs;
}

std::vector<uint8_t> cryptoSetup::marshalDataForSessionState() {
  std::vector<uint8_t> b;
  b.reserve(256);
  // The engine asks only after the handshake, so the server's parameters are known.
  appendSessionData(b, clientSessionStateRevision, rttStats.SmoothedRTT(),
                    peerParams ? *peerParams : wire::TransportParameters{});
  return b;
}

Result<wire::TransportParameters> cryptoSetup::handleDataFromSessionStateImpl(
    std::span<const uint8_t> data) {
  platform::base::Reader r(data);
  auto ver = quicvarint::Read(r);
  if (!ver.ok()) return ver.error();
  if (*ver != clientSessionStateRevision) {
    return Errorf("mismatching version. Got {}, expected {}", *ver, clientSessionStateRevision);
  }
  auto rtt = quicvarint::Read(r);
  if (!rtt.ok()) return rtt.error();
  // Seeded even if the parameters turn out unreadable: the RTT alone is still a good start.
  rttStats.SetInitialRTT(sessionRTT(*rtt));
  wire::TransportParameters tp;
  if (Error err = tp.UnmarshalFromSessionTicket(r)) return err;
  return tp;
}

void cryptoSetup::handleDataFromSessionState(std::span<const uint8_t> data) {
  auto tp = handleDataFromSessionStateImpl(data);
  if (!tp.ok()) {
    logger.Debugf("Restoring of transport parameters from session ticket failed: {}",
                  tp.error().message());
    return;
  }
  zeroRTTParameters = std::make_shared<const wire::TransportParameters>(std::move(*tp));
}

}  // namespace quic::handshake
