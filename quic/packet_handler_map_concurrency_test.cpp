// The packet handler map under concurrent use: connections registering and retiring IDs,
// the socket's reader routing datagrams, timers expiring entries and the endpoint closing, all
// at once. Built for ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "quic/fake_timer_scheduler.h"
#include "quic/packet_handler_map.h"
#include "quic/packet_handler_test_helpers.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::ParseConnectionID;
using testing::datagram;
using testing::fakeHandler;
using testing::smallPoolBalance;

ConnectionID idOf(int conn, int n) {
  const uint8_t b[] = {uint8_t(conn), uint8_t(n >> 8), uint8_t(n), 0x5a};
  return ParseConnectionID(b);
}

TEST(PacketHandlerMapConcurrency, RegistrationsLookupsTimersAndClose) {
  smallPoolBalance balance;
  auto sched = std::make_shared<fakeTimerScheduler>();
  std::atomic<int> closePackets{0};
  auto made = newPacketHandlerMap(
      StatelessResetKey{}, [&](closePacket) { closePackets.fetch_add(1); }, utils::Logger(), sched);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<packetHandlerMap> m = *made;

  constexpr int kConns = 4;
  constexpr int kRounds = 2000;
  std::vector<std::shared_ptr<fakeHandler>> conns;
  for (int c = 0; c < kConns; c++)
    conns.push_back(std::make_shared<fakeHandler>());
  std::atomic<bool> done{false};

  std::vector<std::jthread> threads;
  // Connections: each registers, retires, removes and replaces its own IDs.
  for (int c = 0; c < kConns; c++) {
    threads.emplace_back([&, c] {
      auto self = conns[size_t(c)];
      for (int n = 0; n < kRounds; n++) {
        ConnectionID id = idOf(c, n);
        EXPECT_TRUE(m->Add(id, self));
        StatelessResetToken token = m->GetStatelessResetToken(id);
        m->AddResetToken(token, self);
        switch (n % 3) {
          case 0:
            m->Retire(id);
            break;
          case 1:
            m->Remove(id);
            break;
          default: {
            const ConnectionID ids[] = {id};
            m->ReplaceWithClosed(ids, protocol::PerspectiveServer, std::vector<uint8_t>{1, 2});
          }
        }
        m->RemoveResetToken(token);
      }
    });
  }
  // The socket's reader: routes datagrams to whatever is registered.
  threads.emplace_back([&] {
    int n = 0;
    while (!done.load()) {
      ConnectionID id = idOf(n % kConns, (n / kConns) % kRounds);
      StatelessResetToken token = m->GetStatelessResetToken(id);
      shortHeaderLookup r = m->LookupShortHeader(id, &token);
      if (r.handler) r.handler->handlePacket(datagram(64));
      n++;
    }
  });
  // The timer thread.
  threads.emplace_back([&] {
    while (!done.load())
      sched->Advance(100ms);
  });
  for (int c = 0; c < kConns; c++)
    threads[size_t(c)].join();
  done.store(true);
  threads.clear();

  m->Close(NewError("closing"));
  for (const auto& c : conns)
    EXPECT_LE(c->Destroyed(), 1);
  sched->Advance(10s);
  m.reset();
  sched->Advance(10s);
  EXPECT_EQ(balance.outstanding(), 0);
}

// Close while connections keep registering: every handler is destroyed at most once, and the
// second Close (racing the first) destroys nothing again.
TEST(PacketHandlerMapConcurrency, CloseRacesRegistrations) {
  auto sched = std::make_shared<fakeTimerScheduler>();
  auto m = *newPacketHandlerMap(
      std::nullopt, [](closePacket) {}, utils::Logger(), sched);
  std::vector<std::shared_ptr<fakeHandler>> conns;
  for (int c = 0; c < 64; c++)
    conns.push_back(std::make_shared<fakeHandler>());
  {
    std::jthread adder([&] {
      for (int c = 0; c < 64; c++) {
        for (int n = 0; n < 4; n++)
          m->Add(idOf(c, n), conns[size_t(c)]);
      }
    });
    std::jthread closer1([&] { m->Close(NewError("a")); });
    std::jthread closer2([&] { m->Close(NewError("b")); });
  }
  for (const auto& c : conns)
    EXPECT_LE(c->Destroyed(), 1);
}

}  // namespace
}  // namespace quic
