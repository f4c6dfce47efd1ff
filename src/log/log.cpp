/*
 * Turns log calls into single lines on standard output and passes records to one optional
 * observer. The minimum level and the journal switch are atomics read without the lock; a mutex
 * guards the observer pointer and the output, so lines from several threads do not mix. Write
 * filters, formats and then emits, in that order. Plain takes its own way to standard error, past
 * the level, the observer and the mutex.
 */
#include "log/log.h"

#include "common/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <ctime>
#include <mutex>

#include "common/clock.h"

namespace agent::log {
namespace {

std::atomic<Level> g_min_level{Level::Info};
std::atomic<bool> g_journal{false};

// The observer is not owned: whoever sets it has to remove it before destroying it.
struct Sink {
  std::mutex mu;
  Observer* observer = nullptr;
};
// Built on first use, so code that logs during static initialisation finds a working mutex.
Sink& TheSink() {
  static Sink sink;
  return sink;
}

// A record that cannot be written is lost; there is nowhere left to report it.
void WriteAll(int fd, const std::string& s) { (void)common::WriteAll(fd, s.data(), s.size()); }

}  // namespace

std::string Record::Get(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key != key) continue;
    switch (a.kind) {
      case Kind::Text:
      case Kind::Bytes:
        return a.text;
      case Kind::Int:
      case Kind::Duration:
        return std::to_string(a.integer);
      case Kind::Float:
        return std::to_string(a.number);
    }
  }
  return "";
}

bool Record::Has(std::string_view key) const {
  for (const auto& a : attrs)
    if (a.key == key) return true;
  return false;
}

Attr Duration(std::string key, int64_t nanoseconds) {
  Attr a(std::move(key), static_cast<int64_t>(nanoseconds));
  a.kind = Kind::Duration;
  return a;
}

Attr Bytes(std::string key, std::string_view bytes) {
  Attr a(std::move(key), bytes);
  a.kind = Kind::Bytes;
  return a;
}

std::string SignalName(int signo) {
  switch (signo) {
    case 1:
      return "hangup";
    case 2:
      return "interrupt";
    case 15:
      return "terminated";
    default:
      return "signal " + std::to_string(signo);
  }
}

Level LevelFromConfig(std::string_view value) {
  if (value == "debug") return Level::Debug;
  if (value == "info") return Level::Info;
  if (value == "warning") return Level::Warn;
  if (value == "error") return Level::Error;
  return Level::Info;
}

void Install(Level min_level) { g_min_level.store(min_level); }
Level MinLevel() { return g_min_level.load(); }

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr || *journal_stream == '\0') return false;
  unsigned long long dev = 0, ino = 0;
  char tail = 0;
  // The trailing %c catches leftovers: "8:123" converts two fields and is accepted, "8:123x"
  // converts three and "8:" one, and both are refused.
  if (std::sscanf(journal_stream, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Both numbers must agree, since an inode number is unique only within its device.
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

void UseJournalPriorities(bool on) { g_journal.store(on); }

std::string_view JournalPriority(Level level) {
  switch (level) {
    case Level::Debug:
      return "<7>";
    case Level::Info:
      return "<6>";
    case Level::Warn:
      return "<4>";
    case Level::Error:
      return "<3>";
  }
  return "<6>";
}

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Write(level, msg, std::vector<Attr>(attrs));
}

void Write(Level level, std::string_view msg, std::vector<Attr> attrs) {
  Sink& sink = TheSink();
  const bool shown = static_cast<int>(level) >= static_cast<int>(MinLevel());
  if (!shown) {
    std::lock_guard<std::mutex> lock(sink.mu);
    // With nobody to receive it, a hidden record is dropped before it is built. The pointer is
    // tested again below because the lock is released in between and the observer may change.
    if (sink.observer == nullptr) return;
  }
  Record rec{level, std::string(msg), std::move(attrs)};
  // Formatted outside the lock; only the single write and the observer are serialised.
  std::string line;
  if (shown) {
    if (g_journal.load()) line = JournalPriority(level);
    line += FormatLine(rec, common::RealtimeNanos());
  }
  // The mutex is not recursive, so an observer that calls Write, SetObserver or RemoveObserver
  // from Observe would block on itself.
  std::lock_guard<std::mutex> lock(sink.mu);
  if (shown) WriteAll(STDOUT_FILENO, line);
  if (sink.observer != nullptr) sink.observer->Observe(rec, line);
}

void Plain(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  // Start-up reports are errors: the journal files them as such when it reads standard error.
  std::string line = IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")) ? "<3>" : "";
  line += stamp;
  line.append(text);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

void SetObserver(Observer* o) {
  std::lock_guard<std::mutex> lock(TheSink().mu);
  TheSink().observer = o;
}

// The comparison keeps an observer that was already replaced from removing its successor. As
// Observe runs under the same lock, no call to o is still running once this returns.
void RemoveObserver(const Observer* o) {
  std::lock_guard<std::mutex> lock(TheSink().mu);
  if (TheSink().observer == o) TheSink().observer = nullptr;
}

}  // namespace agent::log
