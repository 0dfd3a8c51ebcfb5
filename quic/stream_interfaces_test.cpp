/*
 * Exercises both stream errors through the general Error type: their text, their classification
 * and matching with Is.
 */
#include "quic/stream_interfaces.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

TEST(StreamError, TextAndMatching) {
  Error remote = StreamError{.StreamID = 4, .ErrorCode = 256, .Remote = true};
  EXPECT_EQ(remote.message(), "stream 4 canceled by remote with error code 256");
  // Remote is left at its default, false, which reads as "local".
  EXPECT_EQ(Error(StreamError{.StreamID = 8, .ErrorCode = 1}).message(),
            "stream 8 canceled by local with error code 1");
  // Any StreamError matches any other, whatever the fields.
  Error other = StreamError{.StreamID = 12};
  EXPECT_TRUE(Is(Error(StreamError{.StreamID = 8}), other));
  // Is has to look beneath the wrapper to find the StreamError.
  EXPECT_TRUE(Is(Wrap(remote, "reading"), other));
  EXPECT_FALSE(Is(NewError("x"), other));
  EXPECT_FALSE(Is(remote, ErrEOF));
}

TEST(DeadlineError, ClassifiesAndUnwraps) {
  EXPECT_EQ(errDeadline.message(), "deadline exceeded");
  EXPECT_TRUE(errDeadline.timeout());
  EXPECT_TRUE(errDeadline.temporary());
  EXPECT_TRUE(Is(errDeadline, errDeadline));
  // deadlineError has no is(), so this match goes through unwrap, which returns
  // ErrDeadlineExceeded.
  EXPECT_TRUE(Is(errDeadline, ErrDeadlineExceeded));
}

}  // namespace
}  // namespace quic
