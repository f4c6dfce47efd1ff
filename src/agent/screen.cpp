/*
 * Shows the node's UUID on the framebuffer through external programs: fbset reports the screen
 * mode, convert draws the UUID into a PNG of that size in the data directory, and fbi displays it.
 * IDShow ties these together; it has the image drawn when none exists and otherwise reuses the
 * stored one. A failed step is returned at once, so the later programs do not run.
 */
#include "agent/screen.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "agent/command.h"
#include "agent/config.h"
#include "agent/files.h"
#include "agent/log.h"
#include "agent/state.h"

namespace agent {
namespace {

std::string ImagePath() { return JoinPath(Config.Paths.Data, "uuid.png"); }

// Reads one or more ASCII digits at pos as a decimal number; false when there are none or the
// value does not fit.
bool ReadNumber(std::string_view s, size_t& pos, int64_t& out) {
  const size_t start = pos;
  int64_t v = 0;
  for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
    const int d = s[pos] - '0';
    // Tested before multiplying, as signed overflow is undefined: with v at 922337203685477580 a
    // final 7 still fits, while a final 8 is refused.
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return pos > start;
}

// The leftmost match of `mode "(\d+)x(\d+)"` in the line.
bool FindMode(std::string_view line, model::Resolution& r) {
  static constexpr std::string_view kHead = "mode \"";
  // A head without a valid size after it does not end the search; it resumes one character further
  // on.
  for (size_t at = line.find(kHead); at != std::string_view::npos; at = line.find(kHead, at + 1)) {
    size_t pos = at + kHead.size();
    if (!ReadNumber(line, pos, r.Width) || pos >= line.size() || line[pos++] != 'x') continue;
    // The closing quote must follow the height directly: mode "1920x1080" matches, mode
    // "1920x1080-60" does not.
    if (!ReadNumber(line, pos, r.Height) || pos >= line.size() || line[pos] != '"') continue;
    return true;
  }
  return false;
}

}  // namespace

common::Result<model::Resolution> ResolutionFromOutput(std::string_view out) {
  // A last line without a line feed counts too: min turns npos into the text's size, and start
  // then passes the end. Empty output gets one pass over an empty line, then the error.
  for (size_t start = 0; start <= out.size();) {
    const size_t nl = std::min(out.find('\n', start), out.size());
    model::Resolution r;
    if (FindMode(out.substr(start, nl - start), r)) return {r, common::Error()};
    start = nl + 1;
  }
  return {model::Resolution{}, common::Error("Resolution not found in output string")};
}

common::Result<model::Resolution> ScreenResolutionGet() {
  auto run = RunCommand("fbset -s");
  if (run.err) {
    log::Error("Screen resolution getting failed", {log::Bytes("error", run.output)});
    return {model::Resolution{}, run.err};
  }
  return ResolutionFromOutput(run.output);
}

common::Error IDGenerate() {
  auto res = ScreenResolutionGet();
  if (res.err) return res.err;
  const std::string size = std::to_string(res.value.Width) + "x" + std::to_string(res.value.Height);
  // The UUID and the data directory reach the shell quoted: convert gets exactly its arguments
  // whatever they hold.
  const std::string line = "convert -gravity center -background black -fill green -size " + size + " " +
                           ShellQuote("caption:" + NodeState.UUID) + " " + ShellQuote(ImagePath());
  auto run = RunCommand(line);
  if (run.err) {
    log::Error("Image generation failed", {log::Bytes("error", run.output)});
    return run.err;
  }
  return common::Error();
}

common::Error IDShow() {
  auto exists = IDExists();
  if (exists.err) return exists.err;
  if (!exists.value) {
    if (auto err = IDGenerate()) return err;
  }
  auto run = RunCommand("fbi --noverbose -T 1 " + ShellQuote(ImagePath()));
  if (run.err) {
    log::Error("Image showing failed", {log::Bytes("error", run.output)});
    return run.err;
  }
  return common::Error();
}

common::Result<bool> IDExists() { return CheckFileExist(ImagePath()); }

}  // namespace agent
