// Encoding and decoding a fully populated node record.
#include <benchmark/benchmark.h>

#include "model/json.h"
#include "model/node.h"
#include "support/model_fixtures.h"

namespace {

using model_fixtures::FullNode;

void BM_EncodeCompact(benchmark::State& state) {
  const model::Node n = FullNode();
  for (auto _ : state) {
    // The result is built and released inside the loop, so its allocation is timed with the
    // encoding.
    auto r = model::EncodeCompact(n);
    benchmark::DoNotOptimize(r.value().data());
  }
}
BENCHMARK(BM_EncodeCompact);

void BM_EncodeIndented(benchmark::State& state) {
  const model::Node n = FullNode();
  for (auto _ : state) {
    auto r = model::EncodeIndented(n);
    benchmark::DoNotOptimize(r.value().data());
  }
}
BENCHMARK(BM_EncodeIndented);

void BM_Decode(benchmark::State& state) {
  // Encoded once, outside the loop, so that only the decoding is timed.
  const std::string text = model::EncodeCompact(FullNode()).value();
  for (auto _ : state) {
    // A fresh record each round, so that no round decodes over fields an earlier one filled.
    model::Node n;
    auto err = model::DecodeNode(text, n);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(n.Status);
  }
  // Input bytes over all rounds, which the library turns into a rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode);

}  // namespace
