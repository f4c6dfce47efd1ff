#pragma once
#include <cstddef>
#include <string>

#include "common/error.h"

namespace common {

// Token alphabet.
inline constexpr std::string_view letterRunes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Fills buf with bytes from the kernel's CSPRNG (getrandom), retrying on EINTR and short reads.
Error RandomBytes(void* buf, std::size_t len);

// n letters of letterRunes, each drawn uniformly (rejection sampling, no modulo bias) from the
// CSPRNG. Aborts the process only if the kernel's random source is unusable.
std::string RandStringRunes(int n);

}  // namespace common
