#pragma once
// Keeps every record the logger writes while it is alive (all levels), and the lines shown on
// standard output. Header-only: the thread tests link no support sources.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace testsupport {

class LogCapture : public agent::log::Observer {
 public:
  LogCapture() { agent::log::SetObserver(this); }
  ~LogCapture() override { agent::log::RemoveObserver(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Observe(const agent::log::Record& rec, std::string_view line) override {
    std::function<void(const agent::log::Record&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(rec);
      output_ += line;
      hook = hook_;
    }
    if (hook) hook(rec);
  }
  // Called with each record once it is kept, on the thread that logs it: a test can act at a
  // point of another thread's work. An empty function removes it.
  void OnRecord(std::function<void(const agent::log::Record&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(fn);
  }
  std::vector<agent::log::Record> Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // Messages in order, for sequence assertions.
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.msg);
    return out;
  }
  // Messages at one level, in order.
  std::vector<std::string> Messages(agent::log::Level level) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_)
      if (r.level == level) out.push_back(r.msg);
    return out;
  }
  // First record with this message.
  std::optional<agent::log::Record> Find(std::string_view msg) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : records_)
      if (r.msg == msg) return r;
    return std::nullopt;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
    output_.clear();
  }
  // Lines as written to standard output (only records at or above the minimum level).
  std::string Output() const {
    std::lock_guard<std::mutex> lock(mu_);
    return output_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<agent::log::Record> records_;
  std::string output_;
  std::function<void(const agent::log::Record&)> hook_;
};

}  // namespace testsupport
