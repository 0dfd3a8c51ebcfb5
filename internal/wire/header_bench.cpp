// Per-packet header work: splitting a coalesced datagram, extending a long header, parsing a
// short header, and writing both kinds. None of these should allocate in steady state.

#include <benchmark/benchmark.h>

#include <vector>

#include "internal/wire/extended_header.h"
#include "internal/wire/header.h"
#include "internal/wire/short_header.h"

namespace quic::wire {
namespace {

// Builds an ID of len equal bytes; a different fill per use keeps source and destination apart.
protocol::ConnectionID benchCID(uint8_t fill, int len) {
  std::vector<uint8_t> b(size_t(len), fill);
  return protocol::ParseConnectionID(b);
}

ExtendedHeader handshakeHeader() {
  // Length counts the 2 packet number bytes plus 1198 bytes of payload, which the parsing
  // benchmark adds.
  return ExtendedHeader{
      .Header = {.Type = protocol::PacketTypeHandshake,
                 .Version = protocol::Version1,
                 .SrcConnectionID = benchCID(1, 8),
                 .DestConnectionID = benchCID(2, 8),
                 .Length = 1200},
      .PacketNumberLen = 2,
      .PacketNumber = 4242,
  };
}

void BM_ParsePacketAndExtend(benchmark::State& state) {
  std::vector<uint8_t> datagram;
  if (handshakeHeader().Append(datagram, protocol::Version1)) state.SkipWithError("append");
  // Completes the announced 1200 bytes; with fewer, ParsePacket would report that the packet is
  // too short.
  datagram.resize(datagram.size() + 1198, 0);
  Header h;
  ExtendedHeader eh;
  for (auto _ : state) {
    std::span<const uint8_t> packet, rest;
    if (ParsePacket(datagram, h, packet, rest)) state.SkipWithError("parse");
    // The reader starts again at the packet's first byte, as ParseExtended requires. No header
    // protection was applied, so nothing has to be removed in between.
    platform::base::Reader r(packet);
    if (h.ParseExtended(r, h.Version, eh)) state.SkipWithError("extend");
    benchmark::DoNotOptimize(eh.PacketNumber);
  }
}
BENCHMARK(BM_ParsePacketAndExtend);

void BM_ParseShortHeader(benchmark::State& state) {
  std::vector<uint8_t> packet;
  // The 8-byte ID must match the length passed to ParseShortHeader below, because a short header
  // does not carry it.
  if (AppendShortHeader(packet, benchCID(3, 8), 77, 2, protocol::KeyPhaseOne)) {
    state.SkipWithError("append");
  }
  packet.resize(1200, 0);
  ShortHeader sh;
  for (auto _ : state) {
    if (ParseShortHeader(packet, 8, sh)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(sh.PacketNumber);
  }
}
BENCHMARK(BM_ParseShortHeader);

void BM_AppendLongHeader(benchmark::State& state) {
  ExtendedHeader eh = handshakeHeader();
  std::vector<uint8_t> b;
  // Reserved once outside the loop; clear keeps the capacity, so the loop measures writing and not
  // buffer growth.
  b.reserve(1500);
  for (auto _ : state) {
    b.clear();
    if (eh.Append(b, protocol::Version1)) state.SkipWithError("append");
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_AppendLongHeader);

void BM_AppendShortHeader(benchmark::State& state) {
  protocol::ConnectionID dest = benchCID(4, 8);
  std::vector<uint8_t> b;
  b.reserve(1500);
  for (auto _ : state) {
    b.clear();
    // 123456 lies between 2^16 and 2^24, so three bytes hold the packet number without loss.
    if (AppendShortHeader(b, dest, 123456, 3, protocol::KeyPhaseZero)) {
      state.SkipWithError("append");
    }
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_AppendShortHeader);

}  // namespace
}  // namespace quic::wire
