// Packing and sealing 1-RTT packets of one stream's data (an ACK every fourth packet), and
// unpacking, opening and parsing them, per packet: with AES-128-GCM and header protection
// (fixed 1-RTT secrets), and with a null AEAD that only copies, to show the cost of the
// packer and the unpacker themselves (BM_SealOnly and BM_OpenOnly give the AEAD's own share).
// Allocations per packet are reported as a counter; the pools are warmed up first, so the
// steady state allocates nothing.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "internal/protocol/packet_number.h"
#include "internal/wire/frame_parser.h"
#include "platform/testing/allocations.h"
#include "quic/crypto_stream.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"
#include "quic/packing_testing.h"

namespace quic {
namespace {

using protocol::ByteCount;
constexpr protocol::VersionNumber v1 = protocol::Version1;
constexpr ByteCount maxPacketSize = protocol::MaxPacketBufferSize;
constexpr int packetsPerAck = 4;

const protocol::ConnectionID clientDestConnID =
    protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
const protocol::ConnectionID clientConnID =
    protocol::ParseConnectionID(std::vector<uint8_t>{0xc1, 0xc2, 0xc3, 0xc4});
const protocol::ConnectionID serverConnID =
    protocol::ParseConnectionID(std::vector<uint8_t>{0x51, 0x52, 0x53, 0x54});

// Sealing without encryption: the plaintext is copied to its place, the tag is zero.
struct nullSealer final : handshake::ShortHeaderSealer {
  void EncryptHeader(std::span<const uint8_t>, uint8_t&, std::span<uint8_t>) override {}
  size_t Overhead() const override { return 16; }
  size_t Seal(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber,
              std::span<const uint8_t>) override {
    if (dst.data() != src.data()) std::memcpy(dst.data(), src.data(), src.size());
    std::memset(dst.data() + src.size(), 0, 16);
    return src.size() + 16;
  }
  protocol::KeyPhaseBit KeyPhase() override { return protocol::KeyPhaseZero; }
};

// Opening without decryption: the plaintext is already in place.
struct nullOpener final : handshake::ShortHeaderOpener {
  protocol::PacketNumber largest = 0;
  protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                            protocol::PacketNumberLen len) const override {
    return protocol::DecodePacketNumber(len, largest, wirePN);
  }
  void DecryptHeader(std::span<const uint8_t>, uint8_t&, std::span<uint8_t>) override {}
  Result<size_t> Open(std::span<uint8_t>, std::span<const uint8_t> src, monotime,
                      protocol::PacketNumber pn, protocol::KeyPhaseBit,
                      std::span<const uint8_t>) override {
    if (pn > largest) largest = pn;
    return src.size() - 16;
  }
};

// The 1-RTT sealer only: the real one of the crypto setup, or the null one.
struct oneRTTSealers final : sealingManager {
  handshake::ShortHeaderSealer* sealer;
  explicit oneRTTSealers(handshake::ShortHeaderSealer* s) : sealer(s) {}
  Result<handshake::LongHeaderSealer*> Get0RTTSealer() override {
    return handshake::ErrKeysDropped;
  }
  Result<handshake::ShortHeaderSealer*> Get1RTTSealer() override { return sealer; }
  Result<handshake::LongHeaderSealer*> GetHandshakeSealer() override {
    return handshake::ErrKeysDropped;
  }
  Result<handshake::LongHeaderSealer*> GetInitialSealer() override {
    return handshake::ErrKeysDropped;
  }
};

// A server sending one stream's data to the client.
struct sendingSide {
  explicit sendingSide(bool aead)
      : cs(protocol::PerspectiveServer, clientDestConnID),
        sealers(aead ? static_cast<handshake::ShortHeaderSealer*>(&cs.oneRTT()) : &null),
        packer(
            serverConnID, [] { return clientConnID; }, protocol::PerspectiveServer, sealers,
            initialStream, handshakeStream, pns, framer, acks, datagrams, *rq) {
    stream = streams.addSendStream(1);
    stream->write(ByteCount(1) << 60);
    framer.AddActiveStream(1);
    // An ACK of a few ranges, as a receiver of data sends them.
    acks.set(protocol::Encryption1RTT, 90, 100, false);
    auto& ranges = acks.levels[protocol::Encryption1RTT - 1].ack->AckRanges;
    ranges.push_back({.Smallest = 50, .Largest = 80});
    ranges.push_back({.Smallest = 0, .Largest = 40});
  }

  // One packet into buffer; its frames go back to their pools as if acknowledged at once.
  ByteCount pack(packetBuffer& buffer, int i) {
    if (i % packetsPerAck == 0) acks.queue(protocol::Encryption1RTT);
    auto p = packer.AppendPacket(buffer, maxPacketSize, monotime{}, v1);
    if (!p.ok()) std::abort();
    p->StreamFrames->clear();
    p->Frames->clear();
    return p->Length;
  }

  fakeCryptoSetup cs;
  nullSealer null;
  oneRTTSealers sealers;
  cryptoStreamImpl initialStream{false}, handshakeStream{false};
  fakePacketNumbers pns;
  fakeStreams streams;
  std::shared_ptr<fakeSendStream> stream;
  framerI framer{streams};
  fakeAckFrames acks;
  datagramQueue datagrams{[] {}, utils::Logger()};
  std::shared_ptr<retransmissionQueue> rq = newRetransmissionQueue();
  packetPacker packer;
};

void packing(benchmark::State& state, bool aead) {
  sendingSide s(aead);
  int i = 0;
  for (; i < 10000; i++) {  // warm up the pools
    packetBufferRef b = getPacketBuffer();
    s.pack(*b, i);
  }
  const uint64_t allocs = platform::testing::Allocations();
  int64_t packets = 0;
  for (auto _ : state) {
    packetBufferRef b = getPacketBuffer();
    benchmark::DoNotOptimize(s.pack(*b, i++));
    packets++;
  }
  state.counters["allocs/packet"] =
      double(platform::testing::Allocations() - allocs) / double(packets);
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(packets * maxPacketSize);
}

void BM_PackAndSeal(benchmark::State& state) { packing(state, true); }
void BM_PackNullAEAD(benchmark::State& state) { packing(state, false); }

// The client's side: packets from sendingSide, copied into a receive buffer (as a socket read
// would put them there), unpacked in place and parsed; the STREAM frames go back to the pool.
void unpacking(benchmark::State& state, bool aead) {
  // Few enough to stay in the cache, as a packet just read from the socket is.
  constexpr size_t count = 128;
  std::vector<std::vector<uint8_t>> packets;
  {
    sendingSide s(aead);
    for (size_t i = 0; i < count; i++) {
      packetBufferRef b = getPacketBuffer();
      s.pack(*b, int(i));
      packets.emplace_back(b->Data().begin(), b->Data().end());
    }
  }
  fakeCryptoSetup cs(protocol::PerspectiveClient, clientDestConnID);
  nullOpener null;
  if (!aead) cs.oneRTTOpenerOverride = &null;
  packetUnpacker unpacker(cs, clientConnID.Len());
  wire::frameParser parser(false);
  packetBufferRef buffer = getPacketBuffer();

  auto receive = [&](size_t i) {
    const auto& p = packets[i % count];
    std::memcpy(buffer->Space().data(), p.data(), p.size());
    buffer->SetLen(p.size());
    auto up = unpacker.UnpackShortHeader(monotime{}, buffer->Data());
    if (!up.ok()) std::abort();
    std::span<const uint8_t> payload = up->data;
    size_t frames = 0;
    while (!payload.empty()) {
      auto f = parser.ParseNext(payload, protocol::Encryption1RTT, v1);
      if (!f.ok()) std::abort();
      payload = payload.subspan(f->Consumed);
      if (!f->Frame) break;
      frames++;
    }
    return frames;
  };
  size_t i = 0;
  for (; i < 100 * count; i++)
    receive(i);
  const uint64_t allocs = platform::testing::Allocations();
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(receive(i++));
    n++;
  }
  state.counters["allocs/packet"] = double(platform::testing::Allocations() - allocs) / double(n);
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * maxPacketSize);
}

void BM_UnpackOpenParse(benchmark::State& state) { unpacking(state, true); }
void BM_UnpackParseNullAEAD(benchmark::State& state) { unpacking(state, false); }

// What the unpacking figures include besides unpacking: copying a packet into the buffer.
void BM_CopyPacketIntoBuffer(benchmark::State& state) {
  std::vector<uint8_t> p(maxPacketSize, 0x17);
  packetBufferRef buffer = getPacketBuffer();
  for (auto _ : state) {
    std::memcpy(buffer->Space().data(), p.data(), p.size());
    buffer->SetLen(p.size());
    benchmark::DoNotOptimize(buffer->Data().data());
    benchmark::ClobberMemory();
  }
}

// The AEAD alone, for comparison: sealing 1400 bytes into another buffer (as the packer does)
// with header protection, and opening them in place (as the unpacker does) with header
// protection removed.
void BM_SealOnly(benchmark::State& state) {
  fakeCryptoSetup cs(protocol::PerspectiveServer, clientDestConnID);
  auto& s = cs.oneRTT();
  std::vector<uint8_t> src(1400, 7), dst(1416), ad(8, 1);
  protocol::PacketNumber pn = 0;
  uint8_t first = 0x40;
  for (auto _ : state) {
    s.Seal(dst, src, pn++, ad);
    s.EncryptHeader(std::span(dst).first(16), first, std::span(ad).first(2));
    benchmark::ClobberMemory();
  }
}

void BM_OpenOnly(benchmark::State& state) {
  fakeCryptoSetup server(protocol::PerspectiveServer, clientDestConnID);
  fakeCryptoSetup client(protocol::PerspectiveClient, clientDestConnID);
  std::vector<uint8_t> plain(1400, 7), sealed(1416), work(1416), ad(8, 1), pnBytes(4);
  server.oneRTT().Seal(sealed, plain, 5, ad);
  uint8_t first = 0x40;
  for (auto _ : state) {
    std::memcpy(work.data(), sealed.data(), sealed.size());
    client.oneRTT().DecryptHeader(std::span(work).first(16), first, pnBytes);
    auto n = client.oneRTT().Open(work, work, monotime{}, 5, protocol::KeyPhaseZero, ad);
    if (!n.ok()) std::abort();
    benchmark::DoNotOptimize(n);
  }
}

BENCHMARK(BM_PackAndSeal)->Iterations(1000000);
BENCHMARK(BM_PackNullAEAD)->Iterations(1000000);
BENCHMARK(BM_UnpackOpenParse)->Iterations(1000000);
BENCHMARK(BM_UnpackParseNullAEAD)->Iterations(1000000);
BENCHMARK(BM_CopyPacketIntoBuffer);
BENCHMARK(BM_SealOnly);
BENCHMARK(BM_OpenOnly);

}  // namespace
}  // namespace quic
