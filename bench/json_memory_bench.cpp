// Memory taken by reading hostile answers of up to the 1 MiB body cap: the full document reader
// (what answers were read with before) against the shaped reader the agent uses now.
//
// Counters per case: peak_heap_KiB, the most heap in use at once while reading (over what was
// in use before), and peak_rss_KiB, the growth of the peak resident set (VmHWM) of a child
// process that reads the answer once.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "model/json.h"
#include "model/node.h"

namespace {

std::atomic<long long> g_in_use{0};
std::atomic<long long> g_peak{0};

void Count(void* p) {
  if (p == nullptr) return;
  const long long now = g_in_use += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Counting replacements of the global allocation functions; malloc and free underneath.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Count(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) g_in_use -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

constexpr size_t kCap = 1 << 20;  // the answer body cap

// Repeats `item` (with commas) inside `head` ... `tail` up to the body cap.
std::string Fill(const std::string& head, const std::string& item, const std::string& tail) {
  std::string s = head;
  while (s.size() + item.size() + 1 + tail.size() <= kCap) {
    if (s.size() > head.size()) s += ',';
    s += item;
  }
  return s + tail;
}

struct Hostile {
  const char* name;
  std::string body;
};

const std::vector<Hostile>& Bodies() {
  static const std::vector<Hostile> bodies = {
      {"top_array_of_empty_objects", Fill("[", "{}", "]")},
      {"node_array_of_empty_objects", Fill(R"({"status":"ok","node":[)", "{}", "]}")},
      {"unknown_members", Fill(R"({"status":"ok","node":{)", R"("x":{})", "}}")},
      {"node_field_array", Fill(R"({"status":"ok","node":{"wg":{"subnet":[)", "[]", "]}}}")},
      {"repeated_known_key", Fill(R"({"status":"ok","node":{)", R"("uuid":{})", "}}")},
      {"long_text_invalid_utf8",
       R"({"status":"ok","node":{"hostname":")" + std::string(kCap - 64, '\xff') + "\"}}"},
  };
  return bodies;
}

// The agent's reading of a GET answer: status, node (the record's members) and message.
common::Error AgentRead(const std::string& body) {
  model::json::Shape shape{"", {{"status", {}}, {"node", model::json::NodeShape().members}, {"message", {}}}};
  auto doc = model::json::Parse(body, shape);
  if (doc.err()) return doc.err();
  model::Node node;
  if (const auto* n = doc.value().Find("node")) return model::DecodeNode(*n, node);
  return common::Error();
}

// What answers were read with before: a full document, then the record from it.
common::Error FullRead(const std::string& body) {
  auto doc = model::json::Parse(body);
  if (doc.err()) return doc.err();
  model::Node node;
  if (const auto* n = doc.value().Find("node")) return model::DecodeNode(*n, node);
  return common::Error();
}

// "VmHWM" or "VmRSS" of this process, KiB.
long StatusKiB(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') v = std::atol(line + n + 1);
  std::fclose(f);
  return v;
}

// Peak resident growth (KiB) of a child that reads once: the heap is handed back and the
// high-water mark reset to the present first, so earlier cases leave no room to reuse.
long PeakRssGrowth(const std::function<common::Error(const std::string&)>& reader, const std::string& body) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const long before = StatusKiB("VmRSS");
    benchmark::DoNotOptimize(reader(body));
    const long grown = StatusKiB("VmHWM") - before;
    (void)!write(fds[1], &grown, sizeof grown);
    _exit(0);
  }
  close(fds[1]);
  long grown = -1;
  if (::read(fds[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) grown = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return grown;
}

void Run(benchmark::State& state, bool agent) {
  const Hostile& h = Bodies()[static_cast<size_t>(state.range(0))];
  const auto read = agent ? AgentRead : FullRead;
  state.SetLabel(h.name);
  long long peak = 0;
  for (auto _ : state) {
    const long long base = g_in_use.load();
    g_peak = base;
    benchmark::DoNotOptimize(read(h.body));
    peak = std::max(peak, g_peak.load() - base);
  }
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
  state.counters["peak_rss_KiB"] = static_cast<double>(PeakRssGrowth(read, h.body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.body.size()));
}

void BM_FullDocumentRead(benchmark::State& state) { Run(state, false); }
void BM_AgentRead(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_FullDocumentRead)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentRead)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace
