// 1-RTT packet protection through updatableAEAD (seal with header protection, and seal then
// open, of 1200- and 1452-byte short-header packets with AES-128-GCM and ChaCha20-Poly1305;
// header protection alone; key updates both ways), and CPU time of in-memory handshakes between
// a client and a server crypto setup (full and resumed). Reports heap allocations per operation
// (a counting global operator new); the packet paths must allocate nothing.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "internal/handshake/testpump.h"
#include "internal/handshake/updatable_aead.h"
#include "platform/base/bigendian.h"
#include "platform/testing/allocations.h"
#include "platform/tls/session_cache.h"
#include "platform/tls/testpump.h"

namespace quic::handshake {
namespace {

using namespace std::chrono_literals;

// First byte, an 8-byte connection ID, a 4-byte packet number.
constexpr size_t pnOffset = 1 + 8;
constexpr size_t hdrLen = pnOffset + 4;

// Both ends of one connection's 1-RTT keys. Handshake not confirmed: no key updates.
struct Ends {
  utils::RTTStats rtt;
  updatableAEAD client{rtt, nullptr, {}, protocol::Version1};
  updatableAEAD server{rtt, nullptr, {}, protocol::Version1};
  explicit Ends(uint16_t suiteID) {
    const cipherSuite& s = getCipherSuite(suiteID);
    std::vector<uint8_t> secret(32, 0x42);
    client.SetWriteKey(s, secret);
    server.SetReadKey(s, secret);
    // The write keys are made with the first packet: not part of what is measured.
    std::vector<uint8_t> buf(64);
    client.Seal(buf, std::span(buf).first(16), 0, std::span(buf).first(8));
  }
  static const char* name(int64_t suiteID) {
    return suiteID == 0x1303 ? "ChaCha20-Poly1305" : "AES-128-GCM";
  }
};

// Seals the packet in buf in place (payload = the bytes after the header) and protects its
// header.
void sealPacket(updatableAEAD& a, std::span<uint8_t> buf, protocol::PacketNumber pn) {
  protocol::KeyPhaseBit kp = a.KeyPhase();
  buf[0] = uint8_t(0x43 | (kp == protocol::KeyPhaseOne ? 0x04 : 0));
  platform::base::StoreBE32(buf.data() + pnOffset, uint32_t(pn));
  size_t payloadLen = buf.size() - hdrLen - a.Overhead();
  a.Seal(buf.subspan(hdrLen), buf.subspan(hdrLen, payloadLen), pn, buf.first(hdrLen));
  a.EncryptHeader(buf.subspan(pnOffset + 4, 16), buf[0], buf.subspan(pnOffset, 4));
}

bool openPacket(updatableAEAD& a, std::span<uint8_t> buf, monotime now) {
  a.DecryptHeader(buf.subspan(pnOffset + 4, 16), buf[0], buf.subspan(pnOffset, 4));
  auto kp = (buf[0] & 0x04) ? protocol::KeyPhaseOne : protocol::KeyPhaseZero;
  auto pn = a.DecodePacketNumber(platform::base::LoadBE32(buf.data() + pnOffset), 4);
  return a.Open(buf.subspan(hdrLen), buf.subspan(hdrLen), now, pn, kp, buf.first(hdrLen)).ok();
}

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(
      double(platform::testing::Allocations() - before), benchmark::Counter::kAvgIterations);
}

void BM_Seal(benchmark::State& state) {
  Ends e(uint16_t(state.range(0)));
  state.SetLabel(Ends::name(state.range(0)));
  std::vector<uint8_t> buf(size_t(state.range(1)), 0xab);
  protocol::PacketNumber pn = 0;
  uint64_t before = platform::testing::Allocations();
  for (auto _ : state) {
    sealPacket(e.client, buf, pn++);
    benchmark::DoNotOptimize(buf.data());
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
}

void BM_SealAndOpen(benchmark::State& state) {
  Ends e(uint16_t(state.range(0)));
  state.SetLabel(Ends::name(state.range(0)));
  std::vector<uint8_t> buf(size_t(state.range(1)), 0xab);
  protocol::PacketNumber pn = 0;
  monotime now = monotime{} + 1h;
  uint64_t before = platform::testing::Allocations();
  for (auto _ : state) {
    sealPacket(e.client, buf, pn++);
    if (!openPacket(e.server, buf, now)) {
      state.SkipWithError("open failed");
      break;
    }
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
}

void packetArgs(benchmark::internal::Benchmark* b) {
  for (int64_t suite : {0x1301, 0x1303}) {
    for (int64_t size : {1200, 1452})
      b->Args({suite, size});
  }
  b->ArgNames({"suite", "size"});
}

// Header protection of one packet (the mask and its application): once when sending and once
// when receiving each packet.
void BM_HeaderProtection(benchmark::State& state) {
  Ends e(uint16_t(state.range(0)));
  state.SetLabel(Ends::name(state.range(0)));
  std::vector<uint8_t> buf(1200, 0xab);
  uint32_t i = 0;
  uint64_t before = platform::testing::Allocations();
  for (auto _ : state) {
    platform::base::StoreBE32(buf.data() + pnOffset + 8, i++);
    e.client.EncryptHeader(std::span(buf).subspan(pnOffset + 4, 16), buf[0],
                           std::span(buf).subspan(pnOffset, 4));
    benchmark::DoNotOptimize(buf.data());
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_HeaderProtection)->Arg(0x1301)->Arg(0x1303)->ArgName("suite");

// One key update per iteration, initiated by one side and followed by the other: the
// initiator's KeyPhase makes its next keys and rolls, its packet makes the peer make its own
// and follow, the peer's answer confirms the update and the initiator's acknowledgement allows
// the next one. Two 1200-byte packets are sealed and opened per iteration: BM_SealAndOpen
// gives their share.
void BM_KeyUpdateRoundTrip(benchmark::State& state) {
  testing::intervalOverride first(FirstKeyUpdateInterval, 1);
  testing::intervalOverride every(KeyUpdateInterval, 1);
  utils::RTTStats rtt;
  updatableAEAD a(rtt, nullptr, {}, protocol::Version1), b(rtt, nullptr, {}, protocol::Version1);
  const cipherSuite& s = getCipherSuite(0x1301);
  std::vector<uint8_t> ab(32, 0x11), ba(32, 0x22);
  a.SetWriteKey(s, ab);
  a.SetReadKey(s, ba);
  b.SetReadKey(s, ab);
  b.SetWriteKey(s, ba);
  a.SetHandshakeConfirmed();
  std::vector<uint8_t> buf(1200, 0xab);
  protocol::PacketNumber apn = 0, bpn = 0;
  monotime now = monotime{} + 1h;
  // One packet of phase 0, so that the first update is due.
  sealPacket(a, buf, apn++);
  if (!openPacket(b, buf, now)) state.SkipWithError("open failed");
  protocol::KeyPhaseBit bit = protocol::KeyPhaseZero;
  uint64_t before = platform::testing::Allocations();
  for (auto _ : state) {
    protocol::KeyPhaseBit next = a.KeyPhase();
    if (next == bit) {
      state.SkipWithError("no update initiated");
      break;
    }
    bit = next;
    protocol::PacketNumber pn = apn++;
    sealPacket(a, buf, pn);
    if (!openPacket(b, buf, now) || b.KeyPhase() != bit) {
      state.SkipWithError("peer did not follow");
      break;
    }
    sealPacket(b, buf, bpn++);
    if (!openPacket(a, buf, now) || a.SetLargestAcked(pn)) {
      state.SkipWithError("answer failed");
      break;
    }
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_KeyUpdateRoundTrip);

BENCHMARK(BM_Seal)->Apply(packetArgs);
BENCHMARK(BM_SealAndOpen)->Apply(packetArgs);

// One handshake of both crypto setups, CPU time of client and server together.
void handshake(benchmark::State& state, const std::shared_ptr<platform::tls::Config>& client,
               const std::shared_ptr<platform::tls::Config>& server, bool resumes) {
  testing::Pair p(client, server);
  p.Run();
  if (!p.client.complete || !p.server.complete) state.SkipWithError("handshake failed");
  if (p.client.cs->ConnectionState().didResume != resumes) state.SkipWithError("resumption?");
}

void BM_FullHandshake(benchmark::State& state) {
  auto client = platform::tls::testing::ClientConfig();
  auto server =
      platform::tls::testing::ServerConfig(platform::tls::testing::KeyKind(state.range(0)));
  for (auto _ : state)
    handshake(state, client, server, false);
}
BENCHMARK(BM_FullHandshake)
    ->Arg(int64_t(platform::tls::testing::KeyKind::ECDSAP256))
    ->Arg(int64_t(platform::tls::testing::KeyKind::RSA2048))
    ->ArgName("rsa")
    ->Unit(benchmark::kMicrosecond);

void BM_ResumedHandshake(benchmark::State& state) {
  testing::Pair first;
  first.clientConf->clientSessionCache = platform::tls::NewLRUClientSessionCache(1);
  first.Run();
  first.Confirm();
  if (first.Ticket().empty()) state.SkipWithError("no ticket");
  for (auto _ : state)
    handshake(state, first.clientConf, first.serverConf, true);
}
BENCHMARK(BM_ResumedHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quic::handshake
