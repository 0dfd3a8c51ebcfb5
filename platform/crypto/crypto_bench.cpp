// Packet-protection costs per call: AEAD seal and open of full-size packets and one
// header-protection mask. Each benchmark also reports heap allocations per call, counted by the
// malloc interposer below (GnuTLS allocates through malloc), which must stay at zero.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/bigendian.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/header_protection.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {
// Not atomic: the benchmarks run on one thread.
long allocations = 0;
}  // namespace

extern "C" void* malloc(size_t n) {
  allocations++;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  allocations++;
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  allocations++;
  return __libc_realloc(p, n);
}

namespace platform::crypto {
namespace {

constexpr size_t headerLen = 20;  // associated data: a short header of this size

AEAD newAEAD(AEADAlgorithm alg) {
  std::vector<uint8_t> key(AEADKeySize(alg), 0x5a);
  return std::move(AEAD::New(alg, key).value());
}

void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocs/call"] =
      benchmark::Counter(double(allocations - before), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

template <AEADAlgorithm alg>
void BM_Seal(benchmark::State& state) {
  const size_t packetLen = size_t(state.range(0));
  AEAD aead = newAEAD(alg);
  std::vector<uint8_t> packet(packetLen, 0x11);
  std::array<uint8_t, AEADNonceSize> nonce{};
  const size_t payloadLen = packetLen - headerLen - AEADTagSize;
  std::span<uint8_t> header(packet.data(), headerLen);
  std::span<uint8_t> payload(packet.data() + headerLen, payloadLen + AEADTagSize);
  uint64_t pn = 0;
  long before = allocations;
  for (auto _ : state) {
    base::StoreBE64(nonce.data() + 4, pn++);
    benchmark::DoNotOptimize(aead.Seal(nonce, header, payload, payloadLen));
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
}

// Opening in place consumes the ciphertext, so each call first copies the sealed packet back;
// BM_CopyPacket gives the cost of that copy alone.
template <AEADAlgorithm alg>
void BM_Open(benchmark::State& state) {
  const size_t packetLen = size_t(state.range(0));
  AEAD aead = newAEAD(alg);
  std::vector<uint8_t> sealed(packetLen, 0x11), packet(packetLen);
  std::array<uint8_t, AEADNonceSize> nonce{};
  const size_t payloadLen = packetLen - headerLen - AEADTagSize;
  aead.Seal(nonce, std::span(sealed.data(), headerLen),
            std::span(sealed.data() + headerLen, payloadLen + AEADTagSize), payloadLen);
  long before = allocations;
  for (auto _ : state) {
    std::memcpy(packet.data(), sealed.data(), packetLen);
    auto n = aead.Open(nonce, std::span(packet.data(), headerLen),
                       std::span(packet.data() + headerLen, packetLen - headerLen));
    if (!n.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
}

void BM_CopyPacket(benchmark::State& state) {
  const size_t packetLen = size_t(state.range(0));
  std::vector<uint8_t> a(packetLen, 0x11), b(packetLen);
  long before = allocations;
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), packetLen);
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
}

// Making a context (once per key, not per packet); also shows that the counter sees GnuTLS's
// allocations.
void BM_NewAEAD(benchmark::State& state) {
  std::vector<uint8_t> key(16, 0x5a);
  long before = allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(AEAD::New(AEADAlgorithm::AES128GCM, key));
  }
  state.counters["allocs/call"] =
      benchmark::Counter(double(allocations - before), benchmark::Counter::kAvgIterations);
}

template <HeaderProtectionAlgorithm alg>
void BM_HeaderProtectionMask(benchmark::State& state) {
  std::vector<uint8_t> key(HeaderProtectionKeySize(alg), 0x33);
  auto hp = std::move(HeaderProtectionCipher::New(alg, key).value());
  std::array<uint8_t, HeaderProtectionSampleSize> sample{};
  std::array<uint8_t, HeaderProtectionMaskSize> mask{};
  uint32_t i = 0;
  long before = allocations;
  for (auto _ : state) {
    base::StoreBE32(sample.data() + 8, i++);
    hp.Mask(sample, mask);
    benchmark::DoNotOptimize(mask);
    benchmark::ClobberMemory();
  }
  state.counters["allocs/call"] =
      benchmark::Counter(double(allocations - before), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_Seal<AEADAlgorithm::AES128GCM>)->Arg(1200)->Arg(1452);
BENCHMARK(BM_Seal<AEADAlgorithm::ChaCha20Poly1305>)->Arg(1200)->Arg(1452);
BENCHMARK(BM_Open<AEADAlgorithm::AES128GCM>)->Arg(1200)->Arg(1452);
BENCHMARK(BM_Open<AEADAlgorithm::ChaCha20Poly1305>)->Arg(1200)->Arg(1452);
BENCHMARK(BM_CopyPacket)->Arg(1200)->Arg(1452);
BENCHMARK(BM_NewAEAD);
BENCHMARK(BM_HeaderProtectionMask<HeaderProtectionAlgorithm::AES128>);
BENCHMARK(BM_HeaderProtectionMask<HeaderProtectionAlgorithm::ChaCha20>);

}  // namespace
}  // namespace platform::crypto
