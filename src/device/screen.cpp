#include "device/screen.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "log/log.h"
#include "system/command.h"
#include "system/programs.h"

namespace agent {
namespace {

// Reads one or more ASCII digits at pos as a decimal number; false when there are none or the
// value does not fit.
bool ReadNumber(std::string_view s, size_t& pos, int64_t& out) {
  const size_t start = pos;
  int64_t v = 0;
  for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
    const int d = s[pos] - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return pos > start;
}

// The leftmost match of `mode "(\d+)x(\d+)"` in the line.
bool FindMode(std::string_view line, model::Resolution& r) {
  static constexpr std::string_view kHead = "mode \"";
  for (size_t at = line.find(kHead); at != std::string_view::npos; at = line.find(kHead, at + 1)) {
    size_t pos = at + kHead.size();
    if (!ReadNumber(line, pos, r.Width) || pos >= line.size() || line[pos++] != 'x') continue;
    if (!ReadNumber(line, pos, r.Height) || pos >= line.size() || line[pos] != '"') continue;
    return true;
  }
  return false;
}

// A file that starts like a PNG; an empty or cut-off one (a full disk) is made again.
bool LooksLikePNG(const NodeFiles& files) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  auto head = files.Head(NodeFile::kImage, kSignature.size());
  return head.ok() && head.value() == kSignature;
}

}  // namespace

common::Result<model::Resolution> ResolutionFromOutput(std::string_view out) {
  for (size_t start = 0; start <= out.size();) {
    const size_t nl = std::min(out.find('\n', start), out.size());
    model::Resolution r;
    if (FindMode(out.substr(start, nl - start), r)) return r;
    start = nl + 1;
  }
  return common::Error("Resolution not found in output string");
}

common::Result<model::Resolution> ScreenResolutionGet(const Constants& fixed, Programs& programs) {
  auto run = programs.Run("fbset -s", {"fbset", fixed.fbset_timeout, fixed.command_max_output});
  if (run.err) {
    if (!run.err.stopped()) log::Error("Screen resolution getting failed", {log::Bytes("error", run.output)});
    return run.err;
  }
  return ResolutionFromOutput(run.output);
}

common::Error IDGenerate(const NodeFiles& files, const Constants& fixed, const model::Node& node,
                         Programs& programs) {
  auto res = ScreenResolutionGet(fixed, programs);
  if (!res.ok()) return res.err();
  const std::string size = std::to_string(res.value().Width) + "x" + std::to_string(res.value().Height);
  // convert writes into a directory of its own beside the image, by name: no link planted in the
  // data directory can steer the write.
  auto out = files.ForProgram(NodeFile::kImage);
  if (out.err()) {
    log::Error("Image generation failed", {{"error", out.err()}});
    return out.err();
  }
  // The UUID and the data directory reach the shell quoted: convert gets exactly its arguments
  // whatever they hold.
  const std::string line = "convert -gravity center -background black -fill green -size " + size + " " +
                           ShellQuote("caption:" + node.UUID) + " " + ShellQuote(out.value().path());
  // Cut short, convert is gone before this returns, and the scratch directory goes with it.
  auto run = programs.Run(line, {"convert", fixed.convert_timeout, fixed.command_max_output});
  if (run.err) {
    if (!run.err.stopped()) log::Error("Image generation failed", {log::Bytes("error", run.output)});
    return run.err;
  }
  if (auto err = out.value().Install("convert made no image")) {
    log::Error("Image generation failed", {{"error", err}});
    return err;
  }
  return common::Error();
}

common::Error IDShow(const NodeFiles& files, const Constants& fixed, const model::Node& node,
                     Programs& programs) {
  // A kill while convert runs leaves its directory behind. Only generation makes them, and only
  // start-up runs it, before the loop: the next start, with the same status, clears them here.
  files.ClearProgramLeftovers(NodeFile::kImage);
  auto exists = IDExists(files);
  if (exists.err()) return exists.err();
  if (!exists.value()) {
    if (auto err = IDGenerate(files, fixed, node, programs)) return err;
  }
  auto run = programs.Run("fbi --noverbose -T 1 " + ShellQuote(files.Path(NodeFile::kImage)),
                          {"fbi", fixed.fbi_timeout, fixed.command_max_output});
  if (run.err) {
    if (!run.err.stopped()) log::Error("Image showing failed", {log::Bytes("error", run.output)});
    return run.err;
  }
  return common::Error();
}

common::Result<bool> IDExists(const NodeFiles& files) {
  auto res = files.Exists(NodeFile::kImage);
  if (res.ok() && res.value()) return LooksLikePNG(files);
  return res;
}

}  // namespace agent
