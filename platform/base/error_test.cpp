/*
 * Checks error chains, typed lookup and formatting, and that Result carries either a value or an
 * error. The two constants are separate objects made once, while codeError both links to a cause
 * and claims errClassTarget through is(), so one type exercises identity, class matching and typed
 * search. The death tests cover the paths that end in abort.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include "platform/base/result.h"

namespace platform::base {
namespace {

const Error errSentinel = NewError("sentinel");
const Error errClassTarget = NewError("class target");

// Declares no temporary(), so that query answers false for it; timeout() is true for code 1 alone.
struct codeError {
  int code;
  Error cause;
  std::string message() const { return fmt::format("code {}", code); }
  Error unwrap() const { return cause; }
  bool is(const Error& target) const { return target == errClassTarget; }
  bool timeout() const { return code == 1; }
};

TEST(Error, NullIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "<nil>");
  EXPECT_FALSE(Is(e, errSentinel));
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_EQ(As<codeError>(e), nullptr);
}

TEST(Error, SentinelsCompareByIdentity) {
  Error same = errSentinel;
  EXPECT_TRUE(same == errSentinel);
  EXPECT_TRUE(Is(same, errSentinel));
  // Same text, different identity.
  EXPECT_FALSE(Is(NewError("sentinel"), errSentinel));
}

TEST(Error, WrapKeepsChainAndText) {
  Error e = Wrap(Wrap(errSentinel, "inner"), "outer");
  EXPECT_EQ(e.message(), "outer: inner: sentinel");
  EXPECT_TRUE(Is(e, errSentinel));
  EXPECT_FALSE(Is(e, ErrEOF));
  EXPECT_FALSE(Wrap(Error(), "context"));
}

TEST(Error, TypedErrorsAndAs) {
  Error e = Wrap(codeError{7, ErrEOF}, "reading");
  const codeError* ce = As<codeError>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 7);
  EXPECT_EQ(e.message(), "reading: code 7");
  // The typed error's cause is part of the chain.
  EXPECT_TRUE(Is(e, ErrEOF));
  // A type can match a whole class of targets.
  EXPECT_TRUE(Is(e, errClassTarget));
  EXPECT_FALSE(Is(NewError("x"), errClassTarget));
  // The outermost link answers for itself: the context wrapper declares no timeout() and does not
  // ask its cause.
  EXPECT_FALSE(e.timeout());
  EXPECT_TRUE(Error(codeError{1, {}}).timeout());
}

TEST(Error, FormatsWithFmt) { EXPECT_EQ(fmt::format("[{}]", Errorf("n={}", 3)), "[n=3]"); }

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());

  Result<int> bad = ErrEOF;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrEOF));

  // Copy-initialisation allows a single user-defined conversion, so codeError cannot reach Result
  // by way of Error; Result's template constructor takes it directly.
  Result<std::string> typed = codeError{2, {}};
  EXPECT_FALSE(typed.ok());
  EXPECT_NE(As<codeError>(typed.error()), nullptr);
}

TEST(ResultDeathTest, ValueOfFailedResultIsFatal) {
  Result<int> bad = ErrEOF;
  EXPECT_DEATH((void)bad.value(), "value of a failed Result: EOF");
}

TEST(ErrorDeathTest, FatalWritesMessage) {
  EXPECT_DEATH(fatal("broken invariant {}", 42), "fatal: broken invariant 42");
}

}  // namespace
}  // namespace platform::base
