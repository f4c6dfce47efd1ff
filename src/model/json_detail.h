#pragma once
// Pieces of the JSON reader shared by the record decoder.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "model/json.h"

namespace model::json {

const char* KindName(Value::Kind k);
// At most the first 40 bytes of s, marked with "..." when cut, so that errors stay short.
std::string Excerpt(std::string_view s);
// "json: wrong kind for field <field>: <kind> [<number>]".
common::Error WrongKind(const Value& v, std::string_view field);

// Number literals (already JSON-valid) read into a field's type; false when the literal is not a
// whole number, is out of range, or (for float) is beyond the 32-bit range. A float that is too
// small to represent reads as zero.
bool ParseInt64(std::string_view literal, int64_t* out);
bool ParseUint64(std::string_view literal, uint64_t* out);
bool ParseFloat32(std::string_view literal, float* out);

}  // namespace model::json
