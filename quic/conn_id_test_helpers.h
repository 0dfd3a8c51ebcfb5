#pragma once
// Test support for the connection-ID generator and manager: a deterministic ID generator, a
// packet handler map stand-in that records the calls, and a control-frame queue.

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "internal/ackhandler/frame.h"
#include "internal/protocol/connection_id.h"
#include "internal/wire/frame.h"
#include "quic/conn_id_generator.h"
#include "quic/connection_id_generator.h"

namespace quic::testing {

// IDs 0xa0+n, 0xa0+n, ... of a fixed length, n counting from 1.
class countingIDGenerator final : public ConnectionIDGenerator {
 public:
  explicit countingIDGenerator(int len) : len(len) {}
  int ConnectionIDLen() const override { return len; }
  Result<protocol::ConnectionID> GenerateConnectionID() override {
    if (fail) return NewError("no randomness");
    n++;
    std::vector<uint8_t> b(size_t(len), uint8_t(0xa0 + n));
    return protocol::ParseConnectionID(b);
  }
  static protocol::ConnectionID ID(int n, int len = 4) {
    std::vector<uint8_t> b(size_t(len), uint8_t(0xa0 + n));
    return protocol::ParseConnectionID(b);
  }

  const int len;
  int n = 0;
  bool fail = false;
};

// The connRunner calls of one connection.
struct recordingRunner {
  std::vector<protocol::ConnectionID> added, removed, retired;
  std::vector<std::vector<protocol::ConnectionID>> replaced;
  std::vector<std::vector<uint8_t>> replacedBytes;
  int refuseAdds = 0;  // the next n adds find the ID taken

  static protocol::StatelessResetToken tokenFor(const protocol::ConnectionID& id) {
    protocol::StatelessResetToken t{};
    t[0] = 0x77;
    t[1] = id.Bytes().empty() ? 0 : id.Bytes()[0];
    return t;
  }

  connIDGeneratorRunner runner() {
    return {
        .addConnectionID =
            [this](const protocol::ConnectionID& id) {
              if (refuseAdds > 0) {
                refuseAdds--;
                return false;
              }
              added.push_back(id);
              return true;
            },
        .getStatelessResetToken = tokenFor,
        .removeConnectionID = [this](const protocol::ConnectionID& id) { removed.push_back(id); },
        .retireConnectionID = [this](const protocol::ConnectionID& id) { retired.push_back(id); },
        .replaceWithClosed =
            [this](std::span<const protocol::ConnectionID> ids, protocol::Perspective,
                   std::span<const uint8_t> bytes) {
              replaced.emplace_back(ids.begin(), ids.end());
              replacedBytes.emplace_back(bytes.begin(), bytes.end());
            },
    };
  }
};

// The sequence numbers of NEW_CONNECTION_ID or RETIRE_CONNECTION_ID frames, in order.
template <class F>
std::vector<uint64_t> seqs(const std::vector<F>& fs) {
  std::vector<uint64_t> out;
  for (const auto& f : fs)
    out.push_back(f.SequenceNumber);
  return out;
}

// The control frames queued, in order, with their handlers.
struct frameQueue {
  std::vector<ackhandler::Frame> frames;

  queueOwnedControlFrameFunc func() {
    return [this](ackhandler::Frame f) { frames.push_back(std::move(f)); };
  }
  // Takes every frame of type T out, in order.
  template <class T>
  std::vector<T> take() {
    std::vector<T> out;
    for (const auto& f : frames) {
      if (const T* t = std::get_if<T>(&f.Frame)) out.push_back(*t);
    }
    std::erase_if(frames,
                  [](const ackhandler::Frame& f) { return std::holds_alternative<T>(f.Frame); });
    return out;
  }
  // Hands every queued frame back as acknowledged (or lost), as the sent-packet handler would.
  void ackAll() { handBack(true); }
  void loseAll() { handBack(false); }

 private:
  void handBack(bool acked) {
    std::vector<ackhandler::Frame> fs = std::move(frames);
    frames.clear();
    for (auto& f : fs) {
      if (acked) {
        f.Handler->OnAcked(std::move(f.Frame));
      } else {
        f.Handler->OnLost(std::move(f.Frame));
      }
    }
  }
};

}  // namespace quic::testing
