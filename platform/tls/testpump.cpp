/*
 * Drives two QUIC connections against each other in memory. Call runs one engine function and then
 * Drain, which records the resulting events and puts outgoing bytes into the outbox; Exchange
 * carries each outbox to the other side through Call again, until nothing moves. The first error
 * sticks in err and stops the exchange.
 */
#include "platform/tls/testpump.h"

#include <algorithm>

namespace platform::tls::testing {

void Endpoint::Call(const std::function<base::Error()>& call) {
  // Counted before the call, so events and marks made while it runs carry its number; the first
  // call is batch 1.
  batch++;
  base::Error e = call();
  if (e && !err) err = e;
  Drain();
}

void Endpoint::Drain() {
  for (;;) {
    QUICEvent e = conn->NextEvent();
    if (e.kind == QUICEventKind::NoEvent) return;
    events.push_back(RecordedEvent{e.kind,
                                   e.level,
                                   std::vector<uint8_t>(e.data.begin(), e.data.end()),
                                   e.data,
                                   e.suite,
                                   batch,
                                   {}});
    switch (e.kind) {
      case QUICEventKind::WriteData:
        outbox.emplace_back(e.level, std::vector<uint8_t>(e.data.begin(), e.data.end()));
        break;
      case QUICEventKind::TransportParametersRequired:
        // Answered inside the loop, so events that this raises are drained in the same batch.
        if (base::Error err2 = conn->SetTransportParameters(params); err2 && !err) err = err2;
        break;
      case QUICEventKind::HandshakeDone:
        done = true;
        break;
      default:
        break;
    }
  }
}

// The text must be non-empty, since the lookups below tell markers from engine events by it.
void Endpoint::Mark(std::string what) {
  Drain();
  RecordedEvent m;
  m.batch = batch;
  m.mark = std::move(what);
  events.push_back(std::move(m));
}

int Endpoint::IndexOf(QUICEventKind kind, std::optional<QUICEncryptionLevel> level) const {
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].mark.empty() && events[i].kind == kind && (!level || events[i].level == *level)) {
      return int(i);
    }
  }
  return -1;
}

const RecordedEvent* Endpoint::Find(QUICEventKind kind,
                                    std::optional<QUICEncryptionLevel> level) const {
  int i = IndexOf(kind, level);
  // Points into events, so recording another event may invalidate it.
  return i < 0 ? nullptr : &events[size_t(i)];
}

int Endpoint::Count(QUICEventKind kind) const {
  int n = 0;
  for (const auto& e : events)
    n += e.mark.empty() && e.kind == kind;
  return n;
}

void Exchange(Endpoint& a, Endpoint& b, size_t chunk) {
  // Ends after a pass that found both outboxes empty. What b sends in reply to a is delivered in
  // the same pass, a's replies in the next.
  for (bool moved = true; moved && !a.err && !b.err;) {
    moved = false;
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      auto out = std::move(from->outbox);
      // A moved-from vector has unspecified contents, so it is emptied explicitly.
      from->outbox.clear();
      for (auto& [level, bytes] : out) {
        moved = true;
        std::span<const uint8_t> rest(bytes);
        while (!rest.empty()) {
          // With chunk 1000, 2500 bytes become calls of 1000, 1000 and 500.
          size_t n = chunk ? std::min(chunk, rest.size()) : rest.size();
          to->Call([&, level = level] { return to->conn->HandleData(level, rest.first(n)); });
          if (to->err) return;
          rest = rest.subspan(n);
        }
      }
    }
  }
}

// Without clientParamsFirst, the client's parameters are supplied by Drain when the engine asks
// for them. With it, setting them is the client's batch 1 and Start its batch 2.
void Handshake(Endpoint& client, Endpoint& server, const HandshakeContext& ctx,
               bool clientParamsFirst, size_t chunk) {
  if (clientParamsFirst) {
    client.Call([&] { return client.conn->SetTransportParameters(client.params); });
  }
  server.Call([&] { return server.conn->Start(ctx); });
  client.Call([&] { return client.conn->Start(ctx); });
  Exchange(client, server, chunk);
}

std::shared_ptr<Config> ServerConfig(KeyKind kind) {
  auto c = std::make_shared<Config>();
  c->certificate = SelfSignedCertificate(kind);
  c->nextProtos = {"h3"};
  return c;
}

std::shared_ptr<Config> ClientConfig() {
  auto c = std::make_shared<Config>();
  c->serverName = "localhost";
  c->insecureSkipVerify = true;
  c->nextProtos = {"h3"};
  return c;
}

}  // namespace platform::tls::testing
