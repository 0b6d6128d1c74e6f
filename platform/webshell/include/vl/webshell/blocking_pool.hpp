#pragma once
// A growable pool of threads for blocking work: threads start on demand up to a bound and end
// after a while idle, so a handful of long polls never starve short commands.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::webshell {

class BlockingPool {
 public:
  // Starts no thread yet: the first job starts the first one.
  explicit BlockingPool(std::size_t max_threads = 64,
                        std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~BlockingPool();  // waits for every queued job
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues job for a pool thread (a new one when none is idle and the bound allows) and
  // returns at once; an exception escaping it is swallowed (use spawn for results).
  void post(std::function<void()> job);

  // Runs work on a pool thread and hands its value, or the fault's text (vl::Fault and
  // std::exception give what(), anything else "unknown fault"), to done on that same thread.
  template <class T>
  void spawn(std::function<T()> work, std::function<void(std::expected<T, std::string>)> done) {
    post([work = std::move(work), done = std::move(done)]() mutable {
      std::expected<T, std::string> out = std::unexpected(std::string("unknown fault"));
      try {
        out = work();
      } catch (const std::exception& e) {
        out = std::unexpected(std::string(e.what()));
      } catch (...) {
      }
      done(std::move(out));
    });
  }

  // Returns the number of pool threads alive now.
  [[nodiscard]] std::size_t thread_count() const;

 private:
  void worker();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_;
  std::size_t threads_ = 0;
  std::size_t idle_threads_ = 0;
  bool stopping_ = false;
};

}  // namespace vl::webshell
