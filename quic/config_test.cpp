/*
 * Checks how a Config is checked, completed and copied. validateConfig works on the record it is
 * given: it lowers counts and windows that are too large and refuses unsupported versions and
 * negative durations. populateConfig returns a completed copy instead, where an unset field may
 * receive a default and a negative stream count becomes none; populateServerConfig adds the
 * server's own defaults. populateConfigForClient applies both steps to a record that a callback
 * returned. One table of expected defaults serves the client and the server tests.
 */
#include "quic/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::VersionNumber;
using std::chrono::nanoseconds;

// The largest stream count that validation leaves alone. A QUIC stream ID spends two of its 62
// bits on the stream's type, which leaves 2^60 IDs for each type.
constexpr int64_t twoTo60 = int64_t(1) << 60;
constexpr uint64_t twoTo62m1 = (uint64_t(1) << 62) - 1;
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

platform::net::Addr someAddr() { return *platform::net::Addr::Parse("192.0.2.1:443"); }

// The fields population fills in, with the value expected from an all-zero record.
struct populated {
  // Printed on failure, and also the key by which the server test skips the two token ages, so a
  // renamed entry must be renamed there too.
  const char* field;
  std::function<int64_t(const Config&)> get;
  // Durations are compared as nanosecond counts, so 5s is 5000000000, and flags as 0 or 1.
  int64_t want;
};

// Versions, the callbacks and TokenStore do not reduce to an integer, so the first test checks
// them separately. A 0 here means that populateConfig leaves the field at zero instead of choosing
// a value.
const std::vector<populated> clientDefaults = {
    {"HandshakeIdleTimeout", [](const Config& c) { return c.HandshakeIdleTimeout.count(); },
     nanoseconds(5s).count()},
    {"MaxIdleTimeout", [](const Config& c) { return c.MaxIdleTimeout.count(); },
     nanoseconds(30s).count()},
    {"InitialStreamReceiveWindow",
     [](const Config& c) { return int64_t(c.InitialStreamReceiveWindow); }, 512 * KiB},
    {"MaxStreamReceiveWindow", [](const Config& c) { return int64_t(c.MaxStreamReceiveWindow); },
     6 * MiB},
    {"InitialConnectionReceiveWindow",
     [](const Config& c) { return int64_t(c.InitialConnectionReceiveWindow); }, 768 * KiB},
    {"MaxConnectionReceiveWindow",
     [](const Config& c) { return int64_t(c.MaxConnectionReceiveWindow); }, 15 * MiB},
    {"MaxIncomingStreams", [](const Config& c) { return c.MaxIncomingStreams; }, 100},
    {"MaxIncomingUniStreams", [](const Config& c) { return c.MaxIncomingUniStreams; }, 100},
    {"MaxRetryTokenAge", [](const Config& c) { return c.MaxRetryTokenAge.count(); }, 0},
    {"MaxTokenAge", [](const Config& c) { return c.MaxTokenAge.count(); }, 0},
    {"KeepAlivePeriod", [](const Config& c) { return c.KeepAlivePeriod.count(); }, 0},
    {"DisablePathMTUDiscovery", [](const Config& c) { return int64_t(c.DisablePathMTUDiscovery); },
     0},
    {"DisableVersionNegotiationPackets",
     [](const Config& c) { return int64_t(c.DisableVersionNegotiationPackets); }, 0},
    {"Allow0RTT", [](const Config& c) { return int64_t(c.Allow0RTT); }, 0},
    {"EnableDatagrams", [](const Config& c) { return int64_t(c.EnableDatagrams); }, 0},
};

TEST(ConfigTest, PopulateFillsDefaultsOfAMissingOrEmptyRecord) {
  Config empty;
  const Config* inputs[] = {nullptr, &empty};
  for (const Config* in : inputs) {
    Config c = populateConfig(in);
    for (const auto& f : clientDefaults)
      EXPECT_EQ(f.get(c), f.want) << f.field;
    // An empty version list is replaced by the supported ones, whereas unset callbacks stay empty,
    // which a std::function reports as false.
    EXPECT_EQ(c.Versions, protocol::SupportedVersions);
    EXPECT_FALSE(c.RequireAddressValidation);
    EXPECT_FALSE(c.GetConfigForClient);
    EXPECT_FALSE(c.AllowConnectionWindowIncrease);
    EXPECT_FALSE(c.Tracer);
    EXPECT_EQ(c.TokenStore, nullptr);
  }
}

TEST(ConfigTest, PopulateServerAddsTokenAgesAndANeverRequiringValidation) {
  Config c = populateServerConfig(nullptr);
  EXPECT_EQ(c.MaxTokenAge, 24h);
  EXPECT_EQ(c.MaxRetryTokenAge, 10s);
  EXPECT_EQ(c.MaxPendingHandshakes, 1024);
  // This has to end the test on failure, because calling an empty std::function on the next line
  // would throw.
  ASSERT_TRUE(c.RequireAddressValidation);
  EXPECT_FALSE(c.RequireAddressValidation(someAddr()));
  for (const auto& f : clientDefaults) {
    // The table expects 0 for these two, but the server fills in 10s and 24h.
    if (std::string(f.field) == "MaxRetryTokenAge" || std::string(f.field) == "MaxTokenAge") {
      continue;
    }
    EXPECT_EQ(f.get(c), f.want) << f.field;
  }

  // Values that are set stay, the caller's callback included.
  Config in;
  in.MaxTokenAge = 1h;
  in.MaxRetryTokenAge = 3s;
  in.RequireAddressValidation = [](const platform::net::Addr&) { return true; };
  // Three cases are kept apart: an unset 0 became 1024 above, 3 stays 3, and -1 turns into 0
  // below.
  in.MaxPendingHandshakes = 3;
  c = populateServerConfig(&in);
  EXPECT_EQ(c.MaxTokenAge, 1h);
  EXPECT_EQ(c.MaxRetryTokenAge, 3s);
  EXPECT_TRUE(c.RequireAddressValidation(someAddr()));
  EXPECT_EQ(c.MaxPendingHandshakes, 3);
  in.MaxPendingHandshakes = -1;  // no handshake without a Retry first
  EXPECT_EQ(populateServerConfig(&in).MaxPendingHandshakes, 0);
}

// Each row changes a few fields of an empty record and looks at the populated copy. Since a stream
// count of 0 gives 100, a caller who wants no streams at all has to set a negative number.
TEST(ConfigTest, PopulateKeepsSetValuesAndMapsStreamCounts) {
  struct row {
    const char* name;
    std::function<void(Config&)> set;
    std::function<bool(const Config&)> check;
  };
  const row rows[] = {
      {"negative bidirectional streams mean none", [](Config& c) { c.MaxIncomingStreams = -1; },
       [](const Config& c) { return c.MaxIncomingStreams == 0 && c.MaxIncomingUniStreams == 100; }},
      {"negative unidirectional streams mean none", [](Config& c) { c.MaxIncomingUniStreams = -5; },
       [](const Config& c) { return c.MaxIncomingUniStreams == 0; }},
      {"positive stream counts stay",
       [](Config& c) {
         c.MaxIncomingStreams = 7;
         c.MaxIncomingUniStreams = 1;
       },
       [](const Config& c) { return c.MaxIncomingStreams == 7 && c.MaxIncomingUniStreams == 1; }},
      {"windows stay",
       [](Config& c) {
         // Four different small numbers, so that a window copied into the wrong field or replaced
         // by its default would show.
         c.InitialStreamReceiveWindow = 1;
         c.MaxStreamReceiveWindow = 2;
         c.InitialConnectionReceiveWindow = 3;
         c.MaxConnectionReceiveWindow = 4;
       },
       [](const Config& c) {
         return c.InitialStreamReceiveWindow == 1 && c.MaxStreamReceiveWindow == 2 &&
                c.InitialConnectionReceiveWindow == 3 && c.MaxConnectionReceiveWindow == 4;
       }},
      {"time-outs stay",
       [](Config& c) {
         c.HandshakeIdleTimeout = 2s;
         c.MaxIdleTimeout = 1min;
         c.KeepAlivePeriod = 15s;
       },
       [](const Config& c) {
         return c.HandshakeIdleTimeout == 2s && c.MaxIdleTimeout == 1min &&
                c.KeepAlivePeriod == 15s;
       }},
      {"a single version stays the only one", [](Config& c) { c.Versions = {protocol::Version2}; },
       [](const Config& c) {
         return c.Versions == std::vector<VersionNumber>{protocol::Version2};
       }},
      {"flags stay",
       [](Config& c) {
         c.DisablePathMTUDiscovery = c.DisableVersionNegotiationPackets = c.Allow0RTT =
             c.EnableDatagrams = true;
       },
       [](const Config& c) {
         return c.DisablePathMTUDiscovery && c.DisableVersionNegotiationPackets && c.Allow0RTT &&
                c.EnableDatagrams;
       }},
  };
  for (const auto& r : rows) {
    Config in;
    r.set(in);
    // Copied after the row's change and before the call, so that the comparisons below notice a
    // write through the pointer.
    Config before = in;
    Config out = populateConfig(&in);
    EXPECT_TRUE(r.check(out)) << r.name;
    // The caller's record is left as it was.
    EXPECT_EQ(in.MaxIncomingStreams, before.MaxIncomingStreams) << r.name;
    EXPECT_EQ(in.Versions, before.Versions) << r.name;
    EXPECT_EQ(in.HandshakeIdleTimeout, before.HandshakeIdleTimeout) << r.name;
  }
}

TEST(ConfigTest, ValidateClampsStreamCountsAndWindows) {
  struct row {
    int64_t streams, wantStreams;
    uint64_t window, wantWindow;
  };
  // The rows go from far above each limit to one above it and to the limit itself: 2^60 + 1
  // streams become 2^60, and 2^60 stays.
  const row rows[] = {
      {int64_t(1) << 62, twoTo60, ~uint64_t(0), twoTo62m1},
      {twoTo60 + 1, twoTo60, twoTo62m1 + 1, twoTo62m1},
      {twoTo60, twoTo60, twoTo62m1, twoTo62m1},
      // Negative counts and zeros are for populateConfig.
      {-1, -1, 0, 0},
      {0, 0, 1, 1},
  };
  for (const auto& r : rows) {
    Config c;
    c.MaxIncomingStreams = c.MaxIncomingUniStreams = r.streams;
    c.MaxStreamReceiveWindow = c.MaxConnectionReceiveWindow = r.window;
    ASSERT_FALSE(validateConfig(&c)) << r.streams;
    EXPECT_EQ(c.MaxIncomingStreams, r.wantStreams);
    EXPECT_EQ(c.MaxIncomingUniStreams, r.wantStreams);
    EXPECT_EQ(c.MaxStreamReceiveWindow, r.wantWindow);
    EXPECT_EQ(c.MaxConnectionReceiveWindow, r.wantWindow);
  }
  EXPECT_FALSE(validateConfig(nullptr));
}

// The count of 2^62 is lowered to 2^60 in the failing rows too, so a record may have been changed
// even when an error comes back.
TEST(ConfigTest, ValidateRefusesUnsupportedVersionsAfterClamping) {
  struct row {
    std::vector<VersionNumber> versions;
    std::string wantErr;  // empty: valid
  };
  // An empty list is valid because populateConfig fills it in. The last row holds two unsupported
  // versions and the error names the first, so the order of the list decides the message.
  const row rows[] = {
      {{}, ""},
      {{protocol::Version1}, ""},
      {{protocol::Version2}, ""},
      {{protocol::Version2, protocol::Version1}, ""},
      {{0xff00001d}, "invalid QUIC version: draft-29"},
      {{protocol::Version1, 0x1a2a3a4a, 0xff00001d}, "invalid QUIC version: 0x1a2a3a4a"},
  };
  for (const auto& r : rows) {
    Config c;
    c.Versions = r.versions;
    c.MaxIncomingStreams = int64_t(1) << 62;
    Error err = validateConfig(&c);
    if (r.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), r.wantErr);
    }
    EXPECT_EQ(c.MaxIncomingStreams, twoTo60) << "clamped either way";
  }
}

// Four values go through each field in turn. -1ns shows that the sign counts and not whole
// seconds, 0 must pass because an unset field holds it, and the largest duration shows that there
// is no upper limit.
TEST(ConfigTest, ValidateRefusesNegativeDurations) {
  struct row {
    const char* field;
    std::function<void(Config&, nanoseconds)> set;
  };
  const row rows[] = {
      {"HandshakeIdleTimeout", [](Config& c, nanoseconds d) { c.HandshakeIdleTimeout = d; }},
      {"MaxIdleTimeout", [](Config& c, nanoseconds d) { c.MaxIdleTimeout = d; }},
      {"MaxRetryTokenAge", [](Config& c, nanoseconds d) { c.MaxRetryTokenAge = d; }},
      {"MaxTokenAge", [](Config& c, nanoseconds d) { c.MaxTokenAge = d; }},
      {"KeepAlivePeriod", [](Config& c, nanoseconds d) { c.KeepAlivePeriod = d; }},
  };
  for (const auto& r : rows) {
    Config c;
    r.set(c, -1s);
    EXPECT_EQ(validateConfig(&c).message(),
              std::string("invalid ") + r.field + ": negative duration -1s");
    r.set(c, -1ns);
    EXPECT_TRUE(validateConfig(&c)) << r.field;
    r.set(c, 0s);
    EXPECT_FALSE(validateConfig(&c)) << r.field;
    r.set(c, nanoseconds::max());
    EXPECT_FALSE(validateConfig(&c)) << r.field;
  }
}

// Doubling comes first and the minimum is applied to the result: 3s gives 6s and is raised to 10s,
// 5s gives exactly 10s, and 8s gives 16s.
TEST(ConfigTest, HandshakeTimeoutIsTwiceTheIdleTimeoutAndAtLeastTenSeconds) {
  struct row {
    nanoseconds idle, want;
  };
  // The idle time in the last row is 2^62 ns, the smallest whose double, 2^63, no longer fits a
  // signed 64-bit count. It must give the maximum and not a negative duration.
  const row rows[] = {
      {3s, 10s},
      {5s, 10s},
      {8s, 16s},
      {1min, 2min},
      {nanoseconds::max(), nanoseconds::max()},  // saturates instead of overflowing
      {nanoseconds::max() / 2 + nanoseconds(1), nanoseconds::max()},
  };
  for (const auto& r : rows) {
    Config c;
    c.HandshakeIdleTimeout = r.idle;
    EXPECT_EQ(c.handshakeTimeout(), r.want) << r.idle.count();
  }
  EXPECT_EQ(populateConfig(nullptr).handshakeTimeout(), 10s);
}

TEST(ConfigTest, CloneCopiesValuesAndSharesCallbacks) {
  // Captured by reference, so a call through the original and one through the clone both count
  // here, which makes 2.
  int calls = 0;
  Config c;
  c.Versions = {protocol::Version2};
  c.MaxIdleTimeout = 7s;
  c.RequireAddressValidation = [&calls](const platform::net::Addr&) {
    calls++;
    return true;
  };
  Config d = c.Clone();
  EXPECT_EQ(d.Versions, c.Versions);
  EXPECT_EQ(d.MaxIdleTimeout, 7s);
  EXPECT_TRUE(d.RequireAddressValidation(someAddr()));
  EXPECT_TRUE(c.RequireAddressValidation(someAddr()));
  EXPECT_EQ(calls, 2);
  // A change to the clone leaves the original alone.
  d.Versions.push_back(protocol::Version1);
  EXPECT_EQ(c.Versions.size(), 1u);
}

// The record a GetConfigForClient callback returns is checked like the listener's own.
TEST(ConfigTest, ClientConfigIsValidatedAndPopulated) {
  Config server = populateServerConfig(nullptr);
  server.GetConfigForClient = [](const ClientHelloInfo& info) -> Result<Config> {
    Config c;
    if (info.RemoteAddr.Port() == 1) c.MaxIdleTimeout = -5s;
    if (info.RemoteAddr.Port() == 2) c.Versions = {0x1a2a3a4a};
    if (info.RemoteAddr.Port() == 3) c.MaxIncomingStreams = int64_t(1) << 62;
    return c;
  };
  // The callback itself succeeds for each port used here; a bad record becomes an error only in
  // populateConfigForClient. Port 0 matches none of the conditions above and returns an untouched
  // Config.
  auto forPort = [&](uint16_t port) {
    ClientHelloInfo info{platform::net::Addr::IPv4({192, 0, 2, 1}, port)};
    auto c = server.GetConfigForClient(info);
    EXPECT_TRUE(c.ok());
    return populateConfigForClient(std::move(*c));
  };
  auto zero = forPort(0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->MaxIncomingStreams, 100);  // a returned 0 means the default
  EXPECT_EQ(zero->MaxIdleTimeout, 30s);
  EXPECT_EQ(zero->Versions, protocol::SupportedVersions);
  EXPECT_EQ(forPort(1).error().message(), "invalid MaxIdleTimeout: negative duration -5s");
  EXPECT_EQ(forPort(2).error().message(), "invalid QUIC version: 0x1a2a3a4a");
  // A count that is too large is lowered and not refused, and being positive it is then kept: 2^62
  // becomes 2^60.
  auto clamped = forPort(3);
  ASSERT_TRUE(clamped.ok());
  EXPECT_EQ(clamped->MaxIncomingStreams, twoTo60);
}

}  // namespace
}  // namespace quic
