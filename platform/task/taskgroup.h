#pragma once
// TaskGroup: runs functions in parallel, each on a std::jthread of its own, and collects the
// first error.
//
// The group owns its threads: `Wait` joins them, and so does the destructor for any not yet
// joined. The group's context (`Context()`) derives from the parent given at construction; it
// is cancelled with the first error as cause, so that the other functions can give up, and
// with ErrCanceled once `Wait` returns.
//
// Threads: `Go` may be called from any thread, including from inside a function of the group;
// `Wait` and the destructor from one thread that is not one of the group's.
//
// Lock order: mu_ is a leaf lock, never held while joining, calling a function or cancelling.

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/task/context.h"

namespace platform::task {

class TaskGroup {
 public:
  // A group whose context derives from the background context.
  TaskGroup();
  // A group whose context derives from parent (and so ends when parent does).
  explicit TaskGroup(const task::Context& parent);
  // Joins every thread still running (as Wait does).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts f on a new thread. Its error, when it is the group's first, is what Wait returns.
  void Go(std::function<Error()> f);

  // Blocks until every function started so far (including those started by the functions
  // meanwhile) has returned; then cancels the context and returns the first non-null error,
  // or null. May be called again after more Go calls; the first error stays.
  [[nodiscard]] Error Wait();

  // The group's context: cancelled at the first error and when Wait returns.
  const task::Context& Context() const { return ctx_; }

 private:
  task::Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;  // guarded by mu_; taken out to be joined
  Error first_;                        // guarded by mu_
};

}  // namespace platform::task
