#pragma once
// Test support: runs a client and a server QUICConn against each other in memory. Each side's
// WriteData bytes are handed to the other side at the same level; every event is recorded
// with the number of the engine call ("batch") that produced it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/tls/quic.h"
#include "platform/tls/testcerts.h"

namespace platform::tls::testing {

struct RecordedEvent {
  QUICEventKind kind = QUICEventKind::NoEvent;
  QUICEncryptionLevel level = QUICEncryptionLevel::Initial;
  std::vector<uint8_t> data;      // a copy
  std::span<const uint8_t> view;  // the engine's own bytes
  uint16_t suite = 0;
  int batch = 0;
  std::string mark;  // non-empty for a marker recorded by a test callback, kind NoEvent
};

struct Endpoint {
  std::unique_ptr<QUICConn> conn;
  std::vector<uint8_t> params;  // own transport parameters, given on TransportParametersRequired
  std::vector<RecordedEvent> events;
  std::vector<std::pair<QUICEncryptionLevel, std::vector<uint8_t>>> outbox;
  base::Error err;  // the first error a call returned
  int batch = 0;
  bool done = false;

  // Runs one engine call, records its error and drains the events.
  void Call(const std::function<base::Error()>& call);
  // Takes every queued event (answering TransportParametersRequired with `params`).
  void Drain();
  // Records a marker at this point of the event sequence (drains first).
  void Mark(std::string what);

  // The index of the first event of kind (at level, when given), or -1.
  int IndexOf(QUICEventKind kind, std::optional<QUICEncryptionLevel> level = std::nullopt) const;
  const RecordedEvent* Find(QUICEventKind kind,
                            std::optional<QUICEncryptionLevel> level = std::nullopt) const;
  int Count(QUICEventKind kind) const;
};

// Starts both sides (the client's parameters set first when clientParamsFirst) and exchanges
// bytes until neither side has anything to deliver or one failed.
void Handshake(Endpoint& client, Endpoint& server, const HandshakeContext& ctx = {},
               bool clientParamsFirst = true, size_t chunk = 0);

// Hands the outboxes to the peers until both are empty or one side failed; with chunk > 0,
// in HandleData calls of at most chunk bytes.
void Exchange(Endpoint& a, Endpoint& b, size_t chunk = 0);

std::shared_ptr<Config> ServerConfig(KeyKind kind = KeyKind::ECDSAP256);
std::shared_ptr<Config> ClientConfig();

}  // namespace platform::tls::testing
