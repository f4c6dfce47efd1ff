#include "agent/screen.h"

#include <regex>
#include <string_view>

#include "agent/command.h"
#include "agent/config.h"
#include "agent/files.h"
#include "agent/log.h"
#include "agent/state.h"

namespace agent {
namespace {

std::string ImagePath() { return JoinPath(Config.Paths.Data, "uuid.png"); }

// Digits only, so a value too large for the type is the one way this can fail.
bool ParseDecimal(const std::string& digits, int64_t& out) {
  int64_t v = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

common::Result<model::Resolution> ResolutionFromOutput(std::string_view out) {
  static const std::regex kMode("mode \"([0-9]+)x([0-9]+)\"");
  while (true) {
    const size_t nl = out.find('\n');
    const std::string line(out.substr(0, nl));
    std::smatch m;
    model::Resolution r;
    if (std::regex_search(line, m, kMode) && ParseDecimal(m[1].str(), r.Width) &&
        ParseDecimal(m[2].str(), r.Height)) {
      return {r, common::Error()};
    }
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return {model::Resolution{}, common::Error("Resolution not found in output string")};
}

}  // namespace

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
