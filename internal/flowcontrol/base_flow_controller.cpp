#include "internal/flowcontrol/base_flow_controller.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace quic::flowcontrol {

using protocol::ByteCount;

baseFlowController::baseFlowController(ByteCount receiveWindow, ByteCount maxReceiveWindow,
                                       ByteCount initialSendWindow,
                                       std::function<bool(ByteCount)> allowWindowIncrease,
                                       const utils::RTTStats& rttStats, utils::Logger logger,
                                       Clock clock)
    : sendWindow(initialSendWindow),
      receiveWindow(receiveWindow),
      receiveWindowSize(receiveWindow),
      maxReceiveWindowSize(maxReceiveWindow),
      allowWindowIncrease(std::move(allowWindowIncrease)),
      rttStats(rttStats),
      logger(std::move(logger)),
      clock(clock ? std::move(clock) : Clock(platform::base::Now)) {}

ByteCount baseFlowController::addSaturating(ByteCount a, ByteCount b) {
  ByteCount sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<ByteCount>::max();
  return sum;
}

ByteCount baseFlowController::scaleTruncated(ByteCount v, double factor) {
  double r = double(v) * factor;
  // 2^63 is exactly representable; converting anything at or above it (or NaN) would be
  // undefined.
  if (!(r < 9223372036854775808.0)) return std::numeric_limits<ByteCount>::max();
  return ByteCount(r);
}

void baseFlowController::AddBytesSent(ByteCount n) { bytesSent = addSaturating(bytesSent, n); }

void baseFlowController::UpdateSendWindow(ByteCount offset) {
  if (offset > sendWindow) sendWindow = offset;
}

ByteCount baseFlowController::sendWindowSize() const {
  // Data may have been sent before the peer's transport parameters lowered the limit.
  if (bytesSent > sendWindow) return 0;
  return sendWindow - bytesSent;
}

std::pair<bool, ByteCount> baseFlowController::IsNewlyBlocked() {
  if (sendWindowSize() != 0 || sendWindow == lastBlockedAt) return {false, 0};
  lastBlockedAt = sendWindow;
  return {true, sendWindow};
}

bool baseFlowController::addBytesReadLocked(ByteCount n) {
  // Starting the epoch at the first read lets auto-tuning act on the very first update.
  if (bytesRead == 0) startNewAutoTuningEpoch(clock());
  bytesRead = addSaturating(bytesRead, n);
  return hasWindowUpdate();
}

bool baseFlowController::hasWindowUpdate() const {
  ByteCount bytesRemaining = receiveWindow - bytesRead;
  return bytesRemaining <= scaleTruncated(receiveWindowSize, 0.75);
}

ByteCount baseFlowController::getWindowUpdate() {
  if (!hasWindowUpdate()) return 0;
  maybeAdjustWindowSize();
  // A limit above 2^62 - 1 could not be written as a varint in MAX_DATA / MAX_STREAM_DATA.
  receiveWindow = std::min(addSaturating(bytesRead, receiveWindowSize), protocol::MaxByteCount);
  return receiveWindow;
}

void baseFlowController::maybeAdjustWindowSize() {
  ByteCount bytesReadInEpoch = bytesRead - epochStartOffset;
  // Too little data for a meaningful rate.
  if (bytesReadInEpoch <= receiveWindowSize / 2) return;
  // Without an RTT sample there is nothing to compare the rate with; the epoch goes on until
  // one exists.
  std::chrono::nanoseconds rtt = rttStats.SmoothedRTT();
  if (rtt == std::chrono::nanoseconds(0)) return;

  monotime now = clock();
  double fraction = double(bytesReadInEpoch) / double(receiveWindowSize);
  // More than half a window consumed in less than 4 x fraction RTTs, i.e. the whole window
  // would last less than about two round trips: the window limits the transfer.
  double limit = 4 * fraction * double(rtt.count());
  bool fast = !(limit < 9223372036854775808.0) ||
              now - epochStartTime < std::chrono::nanoseconds(int64_t(limit));
  if (fast) {
    tryGrowWindowSize(
        std::min(addSaturating(receiveWindowSize, receiveWindowSize), maxReceiveWindowSize));
  }
  startNewAutoTuningEpoch(now);
}

void baseFlowController::tryGrowWindowSize(ByteCount newSize) {
  if (newSize <= receiveWindowSize) return;
  if (allowWindowIncrease && !allowWindowIncrease(newSize - receiveWindowSize)) return;
  receiveWindowSize = newSize;
}

void baseFlowController::startNewAutoTuningEpoch(monotime now) {
  epochStartTime = now;
  epochStartOffset = bytesRead;
}

}  // namespace quic::flowcontrol
