#pragma once
// A queue with one slot, shared between the main and the signal task.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace agent {

template <typename T>
class OneSlot {
 public:
  // Puts v into the slot without waiting; false (v dropped) when the slot is full.
  bool TryPut(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_) return false;
      value_ = std::move(v);
    }
    cv_.notify_all();
    return true;
  }

  // Replaces a held value for which `held` is true by v; false when the slot is empty or holds
  // something else.
  bool ReplaceIf(const std::function<bool(const T&)>& held, T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!value_ || !held(*value_)) return false;
      value_ = std::move(v);
    }
    cv_.notify_all();
    return true;
  }

  // Waits until the slot holds a value and takes it.
  T Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

  // Waits up to `limit` for the slot to hold a value, and leaves it there; true when it does.
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return value_.has_value(); });
  }

  // Waits up to `limit` for the slot to hold a value for which `wanted` is true, and leaves it
  // there; true when it does.
  bool WaitFor(std::chrono::milliseconds limit, const std::function<bool(const T&)>& wanted) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this, &wanted] { return value_.has_value() && wanted(*value_); });
  }

  // Takes the value if there is one, without waiting.
  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    value_.reset();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace agent
