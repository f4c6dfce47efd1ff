/*
 * Carries the time of the last report across restarts in one small file. Load fills the value
 * shown until this run has a report of its own, and Keep decides when a newer time is written.
 * They share no field, so a loaded time never holds back a write.
 */
#include "agent/last_report.h"

#include <string>

#include "log/log.h"

namespace agent {
namespace {

// Decimal digits only, as the agent writes them, and small enough for a time.
std::optional<int64_t> ParseSeconds(const std::string& text) {
  // At most 18 digits, so even 999999999999999999 fits in int64_t and stoll cannot throw; a sign
  // or a space is refused too.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(text);
}

}  // namespace

void LastReport::Load(const NodeFiles& files, int64_t now_unix) {
  loaded_.reset();
  const std::string path = files.Path(NodeFile::kLastReport);
  auto exists = files.Exists(NodeFile::kLastReport);
  if (exists.err() || !exists.value()) return;
  auto held = files.ReadValue(NodeFile::kLastReport);
  std::string why;
  std::optional<int64_t> at;
  if (held.err()) {
    why = held.err().message();
  } else if (!(at = ParseSeconds(held.value()))) {
    why = "not a time in seconds";
  } else if (*at > now_unix) {
    why = "after the current time";
  }
  if (!why.empty()) {
    log::Warn("Stored value refused", {{"file", path}, {"error", why}});
    return;
  }
  loaded_ = at;
}

void LastReport::Keep(const NodeFiles& files, const Constants& fixed, std::optional<int64_t> answered,
                      bool stopping, Clock::time_point now) {
  if (!answered || answered == written_) return;
  if (!stopping && tried_at_ && now - *tried_at_ < fixed.last_report_interval) return;
  // Set before the write, so that a failing one also waits out the interval; written_ moves only
  // on success.
  tried_at_ = now;
  const std::string path = files.Path(NodeFile::kLastReport);
  if (common::Error err = files.Write(NodeFile::kLastReport, std::to_string(*answered) + "\n")) {
    log::Error("Can't store last report", {{"file", path}, {"error", err}});
    return;
  }
  written_ = answered;
}

}  // namespace agent
