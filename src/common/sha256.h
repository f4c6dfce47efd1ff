#pragma once
// The one SHA-256: the PSK derived from the token, and the digests the template update logs.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

using Sha256Digest = std::array<uint8_t, 32>;

// An error only when OpenSSL cannot make a digest at all.
Result<Sha256Digest> Sha256(std::string_view data);
// Of the file's content as far as it can be read: a file that cannot be opened (missing, a
// directory) counts as empty input.
Result<Sha256Digest> Sha256File(const std::string& path);

}  // namespace common
