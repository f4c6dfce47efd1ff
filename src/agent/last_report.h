#pragma once
// When the server last took a report from the node, kept across restarts: after a restart the
// status shows the last report the node knows of rather than "no report yet".
//
// Its file in the data directory holds the wall-clock time (Unix seconds) of the last report the
// server took, in decimal, and one line feed; owner-only, replaced atomically, listed as made
// (another component reads it: the upgrade guard). It is written on the first such report after each start,
// then at most once per fixed.last_report_interval (the device's flash must not take a write every cycle),
// and at the stop.
#include <chrono>
#include <cstdint>
#include <optional>

#include "config/constants.h"
#include "files/node_files.h"

namespace agent {

class LastReport {
 public:
  using Clock = std::chrono::steady_clock;

  // At start: the file's time. A file that is not such a time, or names one after now_unix, is
  // set aside (WARN "Stored value refused"); a missing one is no report yet.
  void Load(const NodeFiles& files, int64_t now_unix);
  // The time the status shows before this run's first report.
  std::optional<int64_t> loaded() const { return loaded_; }

  // The server took a report: an exchange that served the node (the code its call expects, with
  // a body that reads). An error page, or a server that does not know the node, is none.
  void Served(int64_t now_unix) { served_ = now_unix; }
  // This run's last one; nothing before the first.
  std::optional<int64_t> served() const { return served_; }
  // What the status shows: this run's last report, else the one an earlier run kept.
  std::optional<int64_t> shown() const { return served_ ? served_ : loaded_; }

  // answered: the time of the last report the server took in this run. Writes it when it is
  // this run's first, when the last write is fixed.last_report_interval ago, or when stopping;
  // never the same time twice. A failed write is logged and tried again an interval later, and at
  // the stop.
  void Keep(const NodeFiles& files, const Constants& fixed, std::optional<int64_t> answered, bool stopping,
            Clock::time_point now);

 private:
  std::optional<int64_t> loaded_;
  std::optional<int64_t> served_;
  std::optional<int64_t> written_;
  std::optional<Clock::time_point> tried_at_;
};

}  // namespace agent
