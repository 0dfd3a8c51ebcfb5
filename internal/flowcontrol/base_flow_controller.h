#pragma once
// The state and algorithms that the stream and the connection flow controllers share.

#include <functional>
#include <mutex>
#include <utility>

#include "internal/flowcontrol/interface.h"
#include "internal/protocol/protocol.h"
#include "internal/utils/log.h"
#include "internal/utils/rtt_stats.h"
#include "platform/base/time.h"

namespace quic::flowcontrol {

// Embedded (as a base class) in streamFlowController and connectionFlowController.
//
// Threads and locks: the send-side fields belong to the connection's event loop and take no
// lock. The receive-side fields are guarded by `mutex`, which the embedding controller takes
// around every method below marked "mutex held". Lock order: a stream controller's mutex, then
// the connection controller's; never the reverse. rttStats is read on the event loop only
// (from getWindowUpdate).
class baseFlowController {
 protected:
  baseFlowController(protocol::ByteCount receiveWindow, protocol::ByteCount maxReceiveWindow,
                     protocol::ByteCount initialSendWindow,
                     std::function<bool(protocol::ByteCount)> allowWindowIncrease,
                     const utils::RTTStats& rttStats, utils::Logger logger, Clock clock);
  ~baseFlowController() = default;
  baseFlowController(const baseFlowController&) = delete;
  baseFlowController& operator=(const baseFlowController&) = delete;

  // Send side (event loop, no lock).
  void AddBytesSent(protocol::ByteCount n);
  void UpdateSendWindow(protocol::ByteCount offset);
  // Remaining credit: sendWindow - bytesSent, or 0 when more was sent than allowed.
  protocol::ByteCount sendWindowSize() const;
  // Reports each used-up send limit once; a limit of 0 never.
  std::pair<bool, protocol::ByteCount> IsNewlyBlocked();

  // Receive side, mutex held.
  // Counts n bytes read (starting the first auto-tuning epoch on the first read) and returns
  // whether a window update is now due.
  bool addBytesReadLocked(protocol::ByteCount n);
  // Whether at least a quarter of the window has been consumed.
  bool hasWindowUpdate() const;
  // The new limit (and the auto-tuned window size), or 0 when no update is due.
  protocol::ByteCount getWindowUpdate();
  void maybeAdjustWindowSize();
  void startNewAutoTuningEpoch(monotime now);
  // Grows receiveWindowSize to newSize if that is larger and allowWindowIncrease agrees.
  void tryGrowWindowSize(protocol::ByteCount newSize);

  // a + b for non-negative values, saturating at the largest ByteCount.
  static protocol::ByteCount addSaturating(protocol::ByteCount a, protocol::ByteCount b);
  // trunc(v x factor), computed in double precision, saturating at the largest ByteCount.
  static protocol::ByteCount scaleTruncated(protocol::ByteCount v, double factor);

  // Send side.
  protocol::ByteCount bytesSent = 0;
  protocol::ByteCount sendWindow = 0;
  protocol::ByteCount lastBlockedAt = 0;

  std::mutex mutex;

  // Receive side, guarded by mutex.
  protocol::ByteCount bytesRead = 0;
  protocol::ByteCount highestReceived = 0;
  protocol::ByteCount receiveWindow = 0;
  protocol::ByteCount receiveWindowSize = 0;
  protocol::ByteCount maxReceiveWindowSize = 0;
  std::function<bool(protocol::ByteCount)> allowWindowIncrease;  // empty: always allowed
  monotime epochStartTime;                                       // zero: no epoch yet
  protocol::ByteCount epochStartOffset = 0;

  const utils::RTTStats& rttStats;
  utils::Logger logger;
  Clock clock;
};

}  // namespace quic::flowcontrol
