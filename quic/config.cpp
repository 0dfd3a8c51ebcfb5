/*
 * Turns an application's settings into a complete record in two steps. Validation works in place,
 * clamping oversized limits and refusing bad versions or negative durations; population then fills
 * a copy, replacing zero values with defaults. Population reports no errors, so validation has to
 * run first. The server variant adds its defaults on top of the common ones, while the per-client
 * variant runs both steps but adds no server defaults.
 */
#include "quic/config.h"

#include "internal/protocol/params.h"
#include "platform/base/time.h"

namespace quic {
namespace {

using std::chrono::nanoseconds;

// QUIC stream IDs keep their type in the low two bits, so the last of 2^60 streams has ID 4 *
// (2^60 - 1) + 3 = 2^62 - 1, the largest a varint can carry.
constexpr int64_t maxStreamCount = int64_t(1) << 60;
constexpr uint64_t maxWindow = (uint64_t(1) << 62) - 1;
constexpr uint64_t defaultInitialConnectionReceiveWindow = 768 * 1024;

// A negative duration would reach the wire or a timer as a huge unsigned value (a negative
// idle time-out becomes a transport parameter above 2^62-1), so it is refused here, where the
// application can still see its mistake.
Error checkDuration(const char* field, nanoseconds d) {
  if (d >= nanoseconds::zero()) return nullptr;
  return Errorf("invalid {}: negative duration {}", field, FormatDuration(d));
}

}  // namespace

nanoseconds Config::handshakeTimeout() const {
  // Twice a duration near the largest would overflow.
  nanoseconds twice =
      HandshakeIdleTimeout > nanoseconds::max() / 2 ? nanoseconds::max() : 2 * HandshakeIdleTimeout;
  // With the 10 s floor, an idle time-out of 3 s gives 10 s and one of 8 s gives 16 s. An unset
  // one gives the floor.
  return std::max(protocol::DefaultHandshakeTimeout, twice);
}

Error validateConfig(Config* config) {
  if (config == nullptr) return nullptr;
  if (config->MaxIncomingStreams > maxStreamCount) config->MaxIncomingStreams = maxStreamCount;
  if (config->MaxIncomingUniStreams > maxStreamCount) {
    config->MaxIncomingUniStreams = maxStreamCount;
  }
  if (config->MaxStreamReceiveWindow > maxWindow) config->MaxStreamReceiveWindow = maxWindow;
  if (config->MaxConnectionReceiveWindow > maxWindow) {
    config->MaxConnectionReceiveWindow = maxWindow;
  }
  // An empty list passes, since populateConfig fills it in later.
  for (protocol::VersionNumber v : config->Versions) {
    if (!protocol::IsValidVersion(v)) return Errorf("invalid QUIC version: {}", v);
  }
  const std::pair<const char*, nanoseconds> durations[] = {
      {"HandshakeIdleTimeout", config->HandshakeIdleTimeout},
      {"MaxIdleTimeout", config->MaxIdleTimeout},
      {"MaxRetryTokenAge", config->MaxRetryTokenAge},
      {"MaxTokenAge", config->MaxTokenAge},
      {"KeepAlivePeriod", config->KeepAlivePeriod},
  };
  // Table order decides which field is named when several are negative.
  for (const auto& [field, d] : durations) {
    if (Error err = checkDuration(field, d)) return err;
  }
  return nullptr;
}

Config populateConfig(const Config* config) {
  Config c = config ? *config : Config{};
  if (c.Versions.empty()) c.Versions = protocol::SupportedVersions;
  if (c.HandshakeIdleTimeout == nanoseconds::zero()) {
    c.HandshakeIdleTimeout = protocol::DefaultHandshakeIdleTimeout;
  }
  if (c.MaxIdleTimeout == nanoseconds::zero()) c.MaxIdleTimeout = protocol::DefaultIdleTimeout;
  if (c.InitialStreamReceiveWindow == 0) {
    c.InitialStreamReceiveWindow = uint64_t(protocol::DefaultInitialMaxStreamData);
  }
  if (c.MaxStreamReceiveWindow == 0) {
    c.MaxStreamReceiveWindow = uint64_t(protocol::DefaultMaxReceiveStreamFlowControlWindow);
  }
  if (c.InitialConnectionReceiveWindow == 0) {
    c.InitialConnectionReceiveWindow = defaultInitialConnectionReceiveWindow;
  }
  if (c.MaxConnectionReceiveWindow == 0) {
    c.MaxConnectionReceiveWindow = uint64_t(protocol::DefaultMaxReceiveConnectionFlowControlWindow);
  }
  // Zero already means "not set", so a negative count is the only way to ask for no streams: -1
  // gives 0, 0 gives the default, 7 stays 7. Populating a completed record again would turn that 0
  // into the default.
  auto streams = [](int64_t n, int64_t def) { return n == 0 ? def : n < 0 ? 0 : n; };
  c.MaxIncomingStreams = streams(c.MaxIncomingStreams, protocol::DefaultMaxIncomingStreams);
  c.MaxIncomingUniStreams =
      streams(c.MaxIncomingUniStreams, protocol::DefaultMaxIncomingUniStreams);
  return c;
}

Config populateServerConfig(const Config* config) {
  Config c = populateConfig(config);
  if (c.MaxTokenAge == nanoseconds::zero()) c.MaxTokenAge = protocol::TokenValidity;
  if (c.MaxRetryTokenAge == nanoseconds::zero()) {
    c.MaxRetryTokenAge = protocol::RetryTokenValidity;
  }
  // Calling an empty std::function throws, so a filled-in callback spares callers the check.
  if (!c.RequireAddressValidation) {
    c.RequireAddressValidation = [](const platform::net::Addr&) { return false; };
  }
  // The tests must stay chained in this order: if negatives became 0 first, the zero test would
  // then raise them to the default.
  if (c.MaxPendingHandshakes == 0) {
    c.MaxPendingHandshakes = protocol::DefaultMaxPendingHandshakes;
  } else if (c.MaxPendingHandshakes < 0) {
    c.MaxPendingHandshakes = 0;
  }
  return c;
}

// Taken by value, so the clamps change only this function's own copy.
Result<Config> populateConfigForClient(Config config) {
  if (Error err = validateConfig(&config)) return err;
  return populateConfig(&config);
}

}  // namespace quic
