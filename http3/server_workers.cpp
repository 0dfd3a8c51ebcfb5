#include "http3/server_workers.h"

#include <utility>

namespace quic::http3 {

workerPool::workerPool(size_t maxThreads) : maxThreads(maxThreads == 0 ? 1 : maxThreads) {}

bool workerPool::Go(std::function<void()> job) {
  std::lock_guard lock(mu);
  if (stopped) return false;
  jobs.push_back(std::move(job));
  // An idle thread takes it; otherwise a new one, up to the bound; otherwise it waits.
  if (idle >= jobs.size()) {
    cv.notify_one();
  } else if (threads.size() < maxThreads) {
    threads.emplace_back([this](const std::stop_token& st) { run(st); });
  }
  return true;
}

void workerPool::run(const std::stop_token& st) {
  std::unique_lock lock(mu);
  for (;;) {
    idle++;
    cv.wait(lock, st, [&] { return !jobs.empty(); });
    idle--;
    if (st.stop_requested()) return;
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job captured goes before the lock is taken again
    lock.lock();
  }
}

void workerPool::Stop() {
  std::vector<std::jthread> ts;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu);
    stopped = true;
    ts.swap(threads);
    dropped.swap(jobs);
  }
  for (auto& t : ts)
    t.request_stop();
  // Joined here, as ts goes; the dropped jobs after that, outside the lock.
  ts.clear();
}

size_t workerPool::Threads() const {
  std::lock_guard lock(mu);
  return threads.size();
}

size_t workerPool::Queued() const {
  std::lock_guard lock(mu);
  return jobs.size();
}

}  // namespace quic::http3
