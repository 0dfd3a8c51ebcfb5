/*
 * Drives two crypto setups against each other in memory, and seals and opens single packets with
 * their sealers and openers. Handshake calls go through Side::Call, which keeps the first error
 * and drains the setup's events; bytes to send land in that side's outbox with their encryption
 * level. Exchange carries the outboxes across until both are empty or a side has failed. Create
 * must come before Start, and Start before Exchange, since the setups do not exist earlier and the
 * outboxes begin empty.
 */
#include "internal/handshake/testpump.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/base/bigendian.h"
#include "platform/log/log.h"
#include "platform/tls/testpump.h"

namespace quic::handshake::testing {

// Drains even after an error, so events queued before the failure are still recorded.
void Side::Call(Error e) {
  if (e && !err) err = e;
  Drain();
}

void Side::Drain() {
  for (;;) {
    Event ev = cs->NextEvent();
    if (ev.Kind == EventNoEvent) return;
    // The data is copied before NextEvent runs again, so neither the record nor the outbox entry
    // made from it depends on the setup's buffer.
    events.push_back(RecordedEvent{ev.Kind, std::vector<uint8_t>(ev.Data.begin(), ev.Data.end()),
                                   ev.TransportParameters});
    switch (ev.Kind) {
      case EventWriteInitialData:
        outbox.emplace_back(protocol::EncryptionInitial, events.back().data);
        break;
      case EventWriteHandshakeData:
        outbox.emplace_back(protocol::EncryptionHandshake, events.back().data);
        break;
      case EventHandshakeComplete:
        complete = true;
        break;
      default:
        break;
    }
  }
}

int Side::Count(EventKind k) const {
  int n = 0;
  for (const auto& e : events)
    n += e.kind == k;
  return n;
}

// Returns the first match. The pointer is into events, so a later Call or Drain that appends can
// invalidate it.
const RecordedEvent* Side::Find(EventKind k) const {
  for (const auto& e : events) {
    if (e.kind == k) return &e;
  }
  return nullptr;
}

wire::TransportParameters ClientParams() {
  wire::TransportParameters tp;
  tp.InitialMaxStreamDataBidiLocal = 512 * 1024;
  tp.InitialMaxStreamDataBidiRemote = 512 * 1024;
  tp.InitialMaxStreamDataUni = 512 * 1024;
  // One and a half times a stream's limit: two streams that each send 512 KiB hit this connection
  // limit first.
  tp.InitialMaxData = 768 * 1024;
  tp.MaxBidiStreamNum = 100;
  tp.MaxUniStreamNum = 100;
  tp.MaxIdleTimeout = std::chrono::seconds(30);
  tp.MaxUDPPayloadSize = protocol::MaxPacketBufferSize;  // what Marshal announces
  tp.ActiveConnectionIDLimit = 4;
  tp.InitialSourceConnectionID = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4});
  return tp;
}

wire::TransportParameters ServerParams(const protocol::ConnectionID& odcid) {
  wire::TransportParameters tp = ClientParams();
  tp.InitialMaxData = 1024 * 1024;
  tp.OriginalDestinationConnectionID = odcid;
  tp.InitialSourceConnectionID = protocol::ParseConnectionID(std::vector<uint8_t>{5, 6, 7, 8});
  // The optional must hold a token before the fill through -> below.
  tp.StatelessResetToken = protocol::StatelessResetToken{};
  tp.StatelessResetToken->fill(0x5a);
  return tp;
}

Pair::Pair(platform::tls::testing::KeyKind kind)
    : clientConf(platform::tls::testing::ClientConfig()),
      serverConf(platform::tls::testing::ServerConfig(kind)) {}

// Hands over the pair's settings, so a test changes them before this call. serverParams took its
// original destination ID from connID at construction; a test that changes connID has to update
// both.
void Pair::Create() {
  client.cs = NewCryptoSetupClient(connID, clientParams, clientConf, client.rtt, clientTracer,
                                   clientLogger, version);
  server.cs =
      NewCryptoSetupServer(connID, platform::net::Addr::IPv4({127, 0, 0, 1}, 443),
                           platform::net::Addr::IPv4({127, 0, 0, 1}, 50000), serverParams,
                           serverConf, allow0RTT, server.rtt, serverTracer, serverLogger, version);
}

void Pair::Start() {
  server.Call(server.cs->StartHandshake());
  client.Call(client.cs->StartHandshake());
}

void Pair::Run() {
  Create();
  Start();
  Exchange();
}

void Pair::Deliver(Side& from, Side& to) {
  // The batch is taken out first and the outbox left empty, so nothing is delivered twice.
  auto out = std::move(from.outbox);
  from.outbox.clear();
  for (auto& [level, bytes] : out) {
    to.Call(to.cs->HandleMessage(bytes, level));
    // The rest of the batch is discarded with out.
    if (to.err) return;
  }
}

// The client goes first because Start leaves its ClientHello waiting. Ending without an error only
// means that neither side has more to send; complete tells whether the handshake finished.
void Pair::Exchange() {
  while (!client.err && !server.err && (!client.outbox.empty() || !server.outbox.empty())) {
    Deliver(client, server);
    if (server.err) return;
    Deliver(server, client);
  }
}

void Pair::Confirm() {
  server.cs->SetHandshakeConfirmed();
  client.cs->SetHandshakeConfirmed();
}

// An empty result can also mean that issuing failed; server.err tells the two apart.
std::vector<uint8_t> Pair::Ticket() {
  auto t = server.cs->GetSessionTicket();
  if (!t.ok()) {
    server.err = t.error();
    return {};
  }
  if (!t->empty()) client.Call(client.cs->HandleMessage(*t, protocol::Encryption1RTT));
  return *t;
}

namespace {

constexpr size_t headerLen = 1 + 4;  // first byte, no connection ID, 4-byte packet number

// Seals payload behind a header of the first byte and pn, then protects the header.
std::vector<uint8_t> protect(LongHeaderSealer& s, uint8_t firstByte, protocol::PacketNumber pn,
                             std::span<const uint8_t> payload) {
  std::vector<uint8_t> b(headerLen + payload.size() + s.Overhead());
  b[0] = firstByte;
  platform::base::StoreBE32(b.data() + 1, uint32_t(pn));
  std::copy(payload.begin(), payload.end(), b.begin() + headerLen);
  std::span<uint8_t> v(b);
  // Seals in place: the destination includes room for the tag, the source only the payload. The
  // finished header is the associated data, so it must be written before this.
  s.Seal(v.subspan(headerLen), v.subspan(headerLen, payload.size()), pn, v.first(headerLen));
  // Comes last because the mask is derived from 16 bytes of ciphertext and changes header bytes
  // that Seal has authenticated.
  s.EncryptHeader(v.subspan(headerLen, 16), b[0], v.subspan(1, 4));
  return b;
}

// Removes header protection with o, then opens in place with open(payload, header).
template <class Opener, class OpenFn>
Result<std::vector<uint8_t>> unprotect(Opener& o, std::vector<uint8_t> b, OpenFn open) {
  std::span<uint8_t> v(b);
  // Must run before open, which reads and authenticates the unmasked header. The packet needs at
  // least 5 + 16 = 21 bytes for the sample.
  o.DecryptHeader(v.subspan(headerLen, 16), b[0], v.subspan(1, 4));
  Result<size_t> n = open(v.subspan(headerLen), v.first(headerLen));
  if (!n.ok()) return n.error();
  return std::vector<uint8_t>(b.begin() + headerLen, b.begin() + ptrdiff_t(headerLen + *n));
}

}  // namespace

ShortPacket Seal1RTT(ShortHeaderSealer& s, protocol::PacketNumber pn,
                     std::span<const uint8_t> payload) {
  ShortPacket p;
  p.pn = pn;
  // Asked once and before sealing, since the call may start a key update; the bit sent must match
  // the key used.
  p.keyPhase = s.KeyPhase();
  // The low two bits of 0x43 announce a 4-byte packet number; in key phase one the byte becomes
  // 0x47.
  p.bytes =
      protect(s, uint8_t(0x43 | (p.keyPhase == protocol::KeyPhaseOne ? 0x04 : 0)), pn, payload);
  return p;
}

Result<std::vector<uint8_t>> Open1RTT(ShortHeaderOpener& o, ShortPacket p, monotime rcvTime) {
  return unprotect(o, std::move(p.bytes), [&](std::span<uint8_t> payload, auto hdr) {
    auto kp = (hdr[0] & 0x04) ? protocol::KeyPhaseOne : protocol::KeyPhaseZero;
    // Number and phase come from the unmasked header, not from p.pn and p.keyPhase, so the
    // opener's own decoding is exercised.
    auto pn = o.DecodePacketNumber(platform::base::LoadBE32(hdr.data() + 1), 4);
    return o.Open(payload, payload, rcvTime, pn, kp, hdr);
  });
}

std::vector<uint8_t> SealLong(LongHeaderSealer& s, protocol::PacketNumber pn,
                              std::span<const uint8_t> payload) {
  return protect(s, 0xc3, pn, payload);
}

Result<std::vector<uint8_t>> OpenLong(LongHeaderOpener& o, std::vector<uint8_t> packet,
                                      protocol::PacketNumber pn) {
  // Here the caller supplies the full packet number, and the one in the header is not decoded.
  return unprotect(o, std::move(packet), [&](std::span<uint8_t> payload, auto hdr) {
    return o.Open(payload, payload, pn, hdr);
  });
}

}  // namespace quic::handshake::testing
