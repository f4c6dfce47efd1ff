// Output of `fbset -s`: whatever the program (or a stand-in put in its place) prints.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "check.h"
#include "device/screen.h"

namespace {

// The first line holding mode "<w>x<h>" with both numbers within 64 bits, by a regular
// expression instead of the hand-written scan.
bool Reference(std::string_view out, model::Resolution& r) {
  // Static, so the pattern is compiled once and not for each input. The groups take digits only,
  // so a sign never matches and no size can be negative.
  static const std::regex kMode("mode \"([0-9]+)x([0-9]+)\"");
  size_t start = 0;
  for (;;) {
    const size_t nl = out.find('\n', start);
    // A copy, because the regex iterator walks a std::string and its matches point into it.
    const std::string line(
        out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // Goes on past a match whose number does not fit: mode "99999999999999999999x1" followed by
    // mode "800x600" on the same line gives 800x600.
    for (auto it = std::sregex_iterator(line.begin(), line.end(), kMode); it != std::sregex_iterator();
         ++it) {
      const auto& m = *it;
      int64_t w = 0, h = 0;
      const std::string ws = m[1].str(), hs = m[2].str();
      const auto rw = std::from_chars(ws.data(), ws.data() + ws.size(), w);
      const auto rh = std::from_chars(hs.data(), hs.data() + hs.size(), h);
      if (rw.ec == std::errc() && rh.ec == std::errc()) {
        // Height comes first in the struct: mode "1920x1080" gives {1080, 1920}.
        r = {h, w};
        return true;
      }
    }
    // Checked after the search, so a last line without a line feed is still read.
    if (nl == std::string_view::npos) return false;
    start = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  const auto got = agent::ResolutionFromOutput(out);
  model::Resolution want;
  const bool found = Reference(out, want);
  // Both scans must also agree on finding nothing.
  FUZZ_CHECK(found == got.ok(), got.err().message());
  if (!found) {
    FUZZ_CHECK(!got.ok(), "size without a mode line");
    return 0;
  }
  const model::Resolution& mode = got.value();
  FUZZ_CHECK(mode.Width == want.Width && mode.Height == want.Height,
             std::to_string(mode.Width) + "x" + std::to_string(mode.Height) + " instead of " +
                 std::to_string(want.Width) + "x" + std::to_string(want.Height));
  FUZZ_CHECK(mode.Width >= 0 && mode.Height >= 0, "negative size");
  return 0;
}
