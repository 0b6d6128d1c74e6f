#pragma once
// A mutex that is poisoned for good when a holder unwinds through its guard, so that state
// left half-changed by a fault is never used again.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace vl::webshell {

struct Poisoned {};

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          lock_(std::move(o.lock_)),
          exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // Unwinding past the guard means the value may be half-changed: poison before unlocking.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the lock is free; returns the guard, or Poisoned (with the lock released)
  // once a holder has unwound through it.
  [[nodiscard]] std::expected<Guard, Poisoned> lock() {
    Guard g(this);
    if (poisoned_) {
      g.owner_ = nullptr;
      return std::unexpected(Poisoned{});
    }
    return g;
  }
  [[nodiscard]] bool is_poisoned() const noexcept { return poisoned_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace vl::webshell
