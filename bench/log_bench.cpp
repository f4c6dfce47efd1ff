// Cost of formatting one typical record, and of the quoting of a longer text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

#include "log/log.h"

namespace {

namespace log = agent::log;

// The zone is set before the loop, so its setup is not timed. The TZ string carries its own summer
// time rule, so the result does not hang on the machine's zone.
void BM_FormatMainRunning(benchmark::State& state) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  // One second in nanoseconds: the durations below are 60.5 s and 3 h 2 min 1 s.
  constexpr int64_t s = 1000000000;
  const log::Record rec{log::Level::Debug,
                        "Main running",
                        {{"cicle", 6},
                         log::Duration("uptime_agent", 60 * s + s / 2),
                         log::Duration("uptime_system", 3 * 3600 * s + 2 * 60 * s + s)}};
  int64_t at = 1935810489123456789;
  for (auto _ : state) {
    benchmark::DoNotOptimize(log::FormatLine(rec, at));
    // One millisecond further each round, so no two rounds format the same instant.
    at += 1000000;
  }
}
BENCHMARK(BM_FormatMainRunning);

void BM_FormatErrorWithNonAscii(benchmark::State& state) {
  // The literal is split after \xAB because a hex escape takes in every hex digit that follows,
  // and the D and e of DejaVu are hex digits.
  const log::Record rec{log::Level::Error,
                        "Fail to show ID",
                        {{"error",
                          "convert: unable to read font \xC2\xAB"
                          "DejaVu\xC2\xBB\n"},
                         log::Bytes("output", "fbset: /dev/fb0: No such file or directory\n")}};
  for (auto _ : state) benchmark::DoNotOptimize(log::FormatLine(rec, 1935810489123456789));
}
BENCHMARK(BM_FormatErrorWithNonAscii);

}  // namespace
