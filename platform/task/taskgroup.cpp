/*
 * Each thread reports its own failure: the first is stored under mu_ and then cancels the context,
 * while Wait joins threads in batches.
 */
#include "platform/task/taskgroup.h"

namespace platform::task {

TaskGroup::TaskGroup() : TaskGroup(Background()) {}

TaskGroup::TaskGroup(const task::Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// first_ is destroyed before threads_, so the threads must be joined before member destruction
// begins.
TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(std::function<Error()> f) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_.emplace_back([this, f = std::move(f)] {
    Error err = f();
    if (!err) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (first_) return;
      first_ = err;
    }
    cancel_(std::move(err));
  });
}

Error TaskGroup::Wait() {
  // Functions may start more functions while we join: repeat until no thread is left.
  for (;;) {
    std::vector<std::jthread> joining;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (threads_.empty()) break;
      // Swapped out so that running functions can still call Go during the joins.
      joining.swap(threads_);
    }
    for (auto& t : joining)
      t.join();
  }
  // After a failure, the context keeps that first error as its cause.
  cancel_(nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  return first_;
}

}  // namespace platform::task
