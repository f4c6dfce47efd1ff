/*
 * Pins down how common::Result behaves: it holds either a value or an Error, and what it was built
 * from decides which, not what the value looks like. The static assertions settle at compile time
 * which conversions exist. Half and Step produce both outcomes for the tests that read, copy and
 * reassign. The death tests cover misuse, which ends the process instead of returning something
 * wrong.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "common/error.h"

namespace {

using common::Error;
using common::Result;

// A failed Result is never mistaken for a default value, and cannot be made without a failure.
static_assert(!std::is_default_constructible_v<Result<int>>);
static_assert(!std::is_default_constructible_v<Result<std::string>>);
// These implicit conversions let a function returning a Result write a plain return of an Error or
// a value, as Half does.
static_assert(std::is_convertible_v<Error, Result<bool>>);
static_assert(std::is_convertible_v<bool, Result<bool>>);
// C++ allows one user-defined conversion in an implicit chain, so a constructor taking only
// std::string would not accept a literal here.
static_assert(std::is_convertible_v<const char*, Result<std::string>>);

// Comparing with != 0 also catches negative odd numbers, since -3 % 2 is -1 in C++.
Result<int> Half(int n) {
  if (n % 2 != 0) return Error("odd: " + std::to_string(n));
  return n / 2;
}

Error Step(bool fail) { return fail ? Error("step failed") : Error(); }

// The virtual destructor is needed because a Derived is later deleted through a unique_ptr<Base>.
struct Base {
  virtual ~Base() = default;
  virtual int Id() const { return 1; }
};
struct Derived : Base {
  int Id() const override { return 2; }
};

TEST(Result, ValueWhenOk) {
  const auto r = Half(8);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.err());
  EXPECT_EQ(r.err().message(), "");
  EXPECT_EQ(r.value(), 4);

  Result<std::string> s = "text";
  ASSERT_TRUE(s.ok());
  // value() on a non-const Result refers to the stored text, so the append changes the Result
  // itself.
  s.value() += "!";
  EXPECT_EQ(s.value(), "text!");
  const std::string taken = std::move(s).value();
  EXPECT_EQ(taken, "text!");
}

TEST(Result, ErrorWhenFailed) {
  const auto r = Half(7);
  EXPECT_FALSE(r.ok());
  ASSERT_TRUE(r.err());
  EXPECT_EQ(r.err().message(), "odd: 7");
}

TEST(Result, ValuesThatLookLikeFailuresAreValues) {
  // false, an empty text, nullopt and a null pointer are answers, not failures.
  const Result<bool> no = false;
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(no.value());
  const Result<std::string> empty = "";
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");
  const Result<std::optional<int>> none = std::nullopt;
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  const Result<std::unique_ptr<Base>> null = std::unique_ptr<Base>();
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(null.value(), nullptr);
  // The pointer converts to the base type on its way in, and Id() returning 2 shows the object is
  // still a Derived.
  const Result<std::unique_ptr<Base>> derived = std::make_unique<Derived>();
  ASSERT_TRUE(derived.ok());
  EXPECT_EQ(derived.value()->Id(), 2);
}

TEST(Result, CopiesAndAssignmentsKeepTheState) {
  Result<std::string> r = Error("first");
  r = std::string("then a value");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "then a value");
  // Copied before r is assigned a failure, to show that the two share no state.
  const Result<std::string> copy = r;
  r = Error("and a failure");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(), "and a failure");
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy.value(), "then a value");
}

TEST(ResultDeathTest, ValueOfAFailedResultStopsTheProcess) {
  // The threadsafe style runs the test binary again for each death check, so the code above the
  // check is repeated in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> r = Error("disk on fire");
  const Result<std::string>& cr = r;
  // The calls cover value() on a non-const, a const and a moved Result, then on a temporary. The
  // patterns are regular expressions, hence the escaped parentheses.
  EXPECT_DEATH((void)r.value(), "value\\(\\) read from a failed Result \\(error: \"disk on fire\"\\)");
  EXPECT_DEATH((void)cr.value(), "value\\(\\) read from a failed Result");
  EXPECT_DEATH((void)std::move(r).value(), "value\\(\\) read from a failed Result");
  EXPECT_DEATH((void)Half(3).value(), "odd: 3");
}

TEST(ResultDeathTest, AFailureMustCarryAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)Result<int>(Error()), "built from an Error that carries no failure");
}

// The variable lives only inside its if, and the body runs only on failure, so handled ends at 1
// after one failing and one successful step.
TEST(Error, IfAutoIdiom) {
  int handled = 0;
  if (auto err = Step(true)) {
    EXPECT_EQ(err.message(), "step failed");
    ++handled;
  }
  if (auto err = Step(false)) ++handled;
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(Step(false).ok());
  EXPECT_FALSE(Step(true).ok());
}

}  // namespace
