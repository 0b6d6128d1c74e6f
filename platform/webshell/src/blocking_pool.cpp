/*
 * Runs posted jobs on detached threads, started on demand up to a limit and ended after an idle
 * wait. One mutex guards the queue and both counters. Destruction blocks until the queue is
 * drained and the last worker has left.
 */
#include <vl/webshell/blocking_pool.hpp>

namespace vl::webshell {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_(idle) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lk(mutex_);
  stopping_ = true;
  wake_.notify_all();
  drained_.wait(lk, [&] { return threads_ == 0; });
}

void BlockingPool::post(std::function<void()> job) {
  std::lock_guard lk(mutex_);
  jobs_.push_back(std::move(job));
  // The new job is already counted: with one idle thread and two queued jobs, another thread is
  // started if the limit allows.
  if (idle_threads_ >= jobs_.size()) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lk(mutex_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lk(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
      }
      lk.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_threads_;
    bool woke = wake_.wait_for(lk, idle_, [&] { return !jobs_.empty() || stopping_; });
    --idle_threads_;
    if (!woke) break;
  }
  --threads_;
  drained_.notify_all();
}

}  // namespace vl::webshell
