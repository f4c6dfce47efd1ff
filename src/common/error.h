#pragma once
// Error value: empty on success, a human-readable message otherwise.
#include <string>
#include <utility>

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // True when the value carries a failure, so `if (auto err = Op()) { ... }` reads naturally.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

// Failure built from errno: "<what>: <strerror(errnum)>", or just strerror when what is empty.
Error ErrnoError(const std::string& what, int errnum);

// A value together with an error; `value` holds its default when `err` is set.
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace common
