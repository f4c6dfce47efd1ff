#pragma once
// A broken property ends the run with a message; libFuzzer keeps the input that did it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                     \
  do {                                                             \
    if (!(cond)) fuzzcheck::Fail(__FILE__, __LINE__, #cond, what); \
  } while (0)

namespace fuzzcheck {

[[noreturn]] inline void Fail(const char* file, int line, const char* cond, std::string_view what) {
  std::fprintf(stderr, "%s:%d: property broken: %s: %.*s\n", file, line, cond, static_cast<int>(what.size()),
               what.data());
  std::abort();
}

}  // namespace fuzzcheck
