#pragma once
// Error value: empty on success, a human-readable message otherwise.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace common {

// Nodiscard: a dropped error is either handled or cast to void with the reason beside it.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // Work that a stop request cut short: no fault of anything. Callers log nothing for it (the
  // piece that was cut says so once) and change nothing because of it.
  static Error Stopped(std::string message) {
    Error e(std::move(message));
    e.stopped_ = true;
    return e;
  }

  // True when the value carries a failure, so `if (auto err = Op()) { ... }` reads naturally.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  bool stopped() const { return stopped_; }

 private:
  bool failed_ = false;
  bool stopped_ = false;
  std::string message_;
};

// Failure built from errno: "<what>: <strerror(errnum)>", or just strerror when what is empty.
Error ErrnoError(const std::string& what, int errnum);

namespace detail {
// Ends the process with a message naming the misuse; a Result is never read past its error.
[[noreturn]] void ResultMisuse(const char* what, const Error& err);
}  // namespace detail

// A value or a failure, never both: value() on a failed Result stops the process with a
// message instead of handing out a default that looks like data.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit both ways, so that `return value;` and `return err;` build it.
  // Success: anything T can be built from (a T, a string literal, nullopt, a derived pointer);
  // a Result itself goes to the copy and move constructors.
  template <typename U = T, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                        !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                                                        !std::is_same_v<std::remove_cvref_t<U>, Result>>>
  Result(U&& value) : value_(std::in_place, std::forward<U>(value)) {}

  // Failure: the Error must carry one.
  Result(Error err) : err_(std::move(err)) {
    if (!err_) detail::ResultMisuse("built from an Error that carries no failure", err_);
  }

  bool ok() const { return !err_; }
  const Error& err() const { return err_; }

  T& value() & {
    Check();
    return *value_;
  }
  const T& value() const& {
    Check();
    return *value_;
  }
  T&& value() && {
    Check();
    return std::move(*value_);
  }

 private:
  void Check() const {
    if (err_) detail::ResultMisuse("value() read from a failed Result", err_);
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace common
