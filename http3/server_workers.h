#pragma once
// workerPool: the server's handler threads. A bounded set of threads that run queued jobs in
// the order they were queued; a thread is started when a job finds no idle one and fewer than
// the bound run, and stays until the pool stops.
//
// Jobs wait in an unbounded queue: what bounds it is the callers' own limits (for the server,
// the QUIC stream limits of its connections), not the pool.
//
// Threads: Go from any thread (loop threads included: it never blocks); Stop (and the
// destructor) from a thread that is not one of the pool's.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quic::http3 {

class workerPool {
 public:
  explicit workerPool(size_t maxThreads);
  ~workerPool() { Stop(); }
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Queues job. False (and job is dropped) once the pool stopped.
  bool Go(std::function<void()> job);
  // Takes no more jobs, drops the queued ones, waits for the running ones and joins the
  // threads. Idempotent.
  void Stop();

  // Threads started so far.
  size_t Threads() const;
  // Jobs waiting for a thread.
  size_t Queued() const;

 private:
  void run(const std::stop_token& st);

  const size_t maxThreads;
  mutable std::mutex mu;  // guards the fields below; a leaf lock, never held while a job runs
  std::condition_variable_any cv;
  std::deque<std::function<void()>> jobs;
  std::vector<std::jthread> threads;
  size_t idle = 0;  // threads waiting for a job
  bool stopped = false;
};

}  // namespace quic::http3
