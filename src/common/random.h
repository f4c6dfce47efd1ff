#pragma once
#include <cstddef>
#include <string>

#include "common/error.h"

namespace common {

// Token alphabet.
inline constexpr std::string_view letterRunes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Fills buf with bytes from the kernel's CSPRNG (getrandom), retrying on EINTR and short reads.
Error RandomBytes(void* buf, std::size_t len);

// A number drawn uniformly from [0, 1) with 53 bits from the CSPRNG; 0.5 when the kernel's
// source cannot be read (spreading load must never stop the agent).
double RandomUnit();

// n letters of letterRunes, each drawn uniformly (rejection sampling, no modulo bias) from the
// CSPRNG. Aborts the process only if the kernel's random source is unusable.
std::string RandStringRunes(int n);

}  // namespace common
