// Retry tags and tokens are computed from several tasks at once: the server's packet task and
// every connection. Each must get its own result.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "internal/handshake/retry.h"
#include "internal/handshake/token_generator.h"

namespace quic::handshake {
namespace {

TEST(Concurrency, RetryTagsOfParallelCallers) {
  // Tags computed alone first, then the same packets tagged from several threads at once.
  constexpr int threads = 4, rounds = 200;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::array<uint8_t, 16>> want;
  auto odcid = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  for (int i = 0; i < threads; i++) {
    packets.push_back(std::vector<uint8_t>(20 + size_t(i) * 7, uint8_t(i)));
    want.push_back(GetRetryIntegrityTag(packets.back(), odcid, protocol::Version1));
  }
  std::atomic<int> mismatches = 0;
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < threads; i++) {
      workers.emplace_back([&, i] {
        for (int r = 0; r < rounds; r++) {
          if (GetRetryIntegrityTag(packets[size_t(i)], odcid, protocol::Version1) !=
              want[size_t(i)]) {
            mismatches++;
          }
        }
      });
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Concurrency, TokensIssuedAndDecodedInParallel) {
  auto gen = NewTokenGenerator();
  ASSERT_TRUE(gen.ok());
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; i++) {
      workers.emplace_back([&, i] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0xc0000200u + uint32_t(i));
        const auto& sa = reinterpret_cast<const sockaddr&>(a);
        for (int r = 0; r < 100; r++) {
          auto tok = gen->NewToken(sa);
          if (!tok.ok()) {
            failures++;
            continue;
          }
          auto t = gen->DecodeToken(*tok);
          if (!t.ok() || !t->has_value() || !(*t)->ValidateRemoteAddr(sa)) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace quic::handshake
