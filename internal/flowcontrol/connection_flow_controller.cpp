/*
 * Tracks what the streams of a connection together received and read, and turns reads into new
 * limits for the peer. Stream controllers report received bytes through IncrementHighestReceived,
 * which compares the total with the current limit. AddBytesRead signals through a callback that a
 * new limit is due; GetWindowUpdate then computes it and may enlarge the window. Receive state
 * changes under the base's mutex, and Reset succeeds only while that state is untouched.
 */
#include "internal/flowcontrol/connection_flow_controller.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "internal/qerr/errors.h"

namespace quic::flowcontrol {

using protocol::ByteCount;

std::unique_ptr<connectionFlowControllerI> NewConnectionFlowController(
    ByteCount receiveWindow, ByteCount maxReceiveWindow, std::function<void()> queueWindowUpdate,
    std::function<bool(ByteCount)> allowWindowIncrease, const utils::RTTStats& rttStats,
    utils::Logger logger, Clock clock) {
  return std::make_unique<connectionFlowController>(
      receiveWindow, maxReceiveWindow, std::move(queueWindowUpdate), std::move(allowWindowIncrease),
      rttStats, std::move(logger), std::move(clock));
}

connectionFlowController::connectionFlowController(
    ByteCount receiveWindow, ByteCount maxReceiveWindow, std::function<void()> queueWindowUpdate,
    std::function<bool(ByteCount)> allowWindowIncrease, const utils::RTTStats& rttStats,
    utils::Logger logger, Clock clock)
    // The send window starts at 0: the peer's transport parameters raise it.
    : baseFlowController(receiveWindow, maxReceiveWindow, 0, std::move(allowWindowIncrease),
                         rttStats, std::move(logger), std::move(clock)),
      queueWindowUpdate(std::move(queueWindowUpdate)) {}

// Once an update is due, each further read calls the callback again until GetWindowUpdate moves
// the limit, so the callback must tolerate repeats.
void connectionFlowController::AddBytesRead(ByteCount n) {
  bool due;
  {
    std::lock_guard lock(mutex);
    due = addBytesReadLocked(n);
  }
  // Outside the lock: the callback takes the connection's window-update queue lock.
  if (due && queueWindowUpdate) queueWindowUpdate();
}

Error connectionFlowController::IncrementHighestReceived(ByteCount increment) {
  std::lock_guard lock(mutex);
  // The total is raised before the check and stays raised on failure. Reaching receiveWindow
  // exactly is still allowed.
  highestReceived = addSaturating(highestReceived, increment);
  if (highestReceived > receiveWindow) {
    return qerr::TransportError{
        .ErrorCode = qerr::FlowControlError,
        .ErrorMessage = fmt::format("received {} bytes for the connection, allowed {} bytes",
                                    highestReceived, receiveWindow),
    };
  }
  return nullptr;
}

ByteCount connectionFlowController::GetWindowUpdate() {
  ByteCount oldWindowSize, newWindowSize, limit;
  {
    std::lock_guard lock(mutex);
    // Growth shows only by comparing sizes, as getWindowUpdate returns just the limit. With limit
    // and size 1000 and 250 bytes read, 750 remain, so the limit becomes 1250; the size stays,
    // since 250 is not above half of it.
    oldWindowSize = receiveWindowSize;
    limit = getWindowUpdate();
    newWindowSize = receiveWindowSize;
  }
  if (newWindowSize > oldWindowSize) {
    logger.Debugf("Increasing receive flow control window for the connection to {} kB",
                  newWindowSize / 1024);
  }
  return limit;
}

void connectionFlowController::EnsureMinimumWindowSize(ByteCount size) {
  std::lock_guard lock(mutex);
  if (size <= receiveWindowSize) return;
  ByteCount newSize = std::min(size, maxReceiveWindowSize);
  logger.Debugf(
      "Increasing receive flow control window for the connection to {} kB, in response to "
      "stream flow control window increase",
      newSize / 1024);
  // receiveWindow does not move here, but a larger size raises the threshold in hasWindowUpdate,
  // so the next read may already find an update due.
  tryGrowWindowSize(newSize);
  // The stream's growth already reflects the current rate; measuring the connection's from
  // here avoids doubling it again for the same burst.
  startNewAutoTuningEpoch(clock());
}

Error connectionFlowController::Reset() {
  std::lock_guard lock(mutex);
  // A read of 0 bytes or a stream's window growth can start an epoch with both counters still 0,
  // hence the third condition.
  if (bytesRead > 0 || highestReceived > 0 || !IsZero(epochStartTime)) {
    return NewError("flow controller reset after reading data");
  }
  bytesSent = 0;
  lastBlockedAt = 0;
  return nullptr;
}

}  // namespace quic::flowcontrol
