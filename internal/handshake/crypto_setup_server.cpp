// The server's crypto setup: its engine configuration, and the two engine callbacks of
// session tickets (the data stored with a ticket and the 0-RTT decision taken with it).

#include "internal/handshake/crypto_setup_impl.h"
#include "internal/handshake/session_ticket.h"

namespace quic::handshake {

std::unique_ptr<CryptoSetup> NewCryptoSetupServer(
    const protocol::ConnectionID& connID, const platform::net::Addr& localAddr,
    const platform::net::Addr& remoteAddr, const wire::TransportParameters& tp,
    std::shared_ptr<const platform::tls::Config> tlsConf, bool allow0RTT, utils::RTTStats& rttStats,
    std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
    protocol::VersionNumber version) {
  auto cs = newCryptoSetup(connID, tp, rttStats, std::move(tracer), std::move(logger),
                           protocol::PerspectiveServer, version);
  cs->allow0RTT = allow0RTT;
  pellix::QUICConfig qc;
  qc.tlsConfig = std::move(tlsConf);
  // The engine calls back only inside calls of this crypto setup, which owns the engine
  // connection: the raw pointer cannot dangle.
  cryptoSetup* self = cs.get();
  cs->tlsConf = pellix::SetupConfigForServer(
      qc, allow0RTT, [self] { return self->getDataForSessionTicket(); },
      [self](std::span<const uint8_t> data) { return self->accept0RTT(data); });
  addConnToClientHelloInfo(*cs->tlsConf, localAddr, remoteAddr);
  cs->conn = pellix::QUICServer(std::move(qc));
  return cs;
}

void addConnToClientHelloInfo(platform::tls::Config& c, const platform::net::Addr& localAddr,
                              const platform::net::Addr& remoteAddr) {
  // platform::tls has no certificate callback beside the per-client configuration: that one
  // is all there is to wrap.
  if (!c.getConfigForClient) return;
  c.getConfigForClient = [prev = std::move(c.getConfigForClient), localAddr,
                          remoteAddr](const platform::tls::ClientHelloInfo& info)
      -> Result<std::shared_ptr<const platform::tls::Config>> {
    platform::tls::ClientHelloInfo withConn = info;
    withConn.conn = conn{localAddr, remoteAddr};
    auto r = prev(withConn);
    if (!r.ok() || !*r || !(*r)->getConfigForClient) return r;
    auto next = std::make_shared<platform::tls::Config>(**r);
    addConnToClientHelloInfo(*next, localAddr, remoteAddr);
    return std::shared_ptr<const platform::tls::Config>(std::move(next));
  };
}

std::vector<uint8_t> cryptoSetup::getDataForSessionTicket() {
  return sessionTicket{.Parameters = ourParams, .RTT = rttStats.SmoothedRTT()}.Marshal();
}

// Every problem with the ticket's data only rejects 0-RTT; the handshake goes on.
bool cryptoSetup::accept0RTT(std::span<const uint8_t> data) {
  sessionTicket t;
  if (Error err = t.Unmarshal(data)) {
    logger.Debugf("Unmarshalling transport parameters from session ticket failed: {}",
                  err.message());
    return false;
  }
  if (!ourParams.ValidFor0RTT(t.Parameters)) {
    logger.Debugf("Transport parameters changed. Rejecting 0-RTT.");
    return false;
  }
  if (!allow0RTT) {
    logger.Debugf("0-RTT not allowed. Rejecting 0-RTT.");
    return false;
  }
  logger.Debugf("Accepting 0-RTT. Restoring RTT from session ticket: {}", FormatDuration(t.RTT));
  // A measurement taken meanwhile wins over the remembered value.
  rttStats.SetInitialRTT(t.RTT);
  return true;
}

}  // namespace quic::handshake
