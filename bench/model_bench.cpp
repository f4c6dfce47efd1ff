// Encoding and decoding a fully populated node record.
#include <benchmark/benchmark.h>

#include "model/json.h"
#include "model/node.h"

namespace {

model::Node Populated() {
  model::Node n;
  n.ID = 42;
  n.CreatedAt = {1740816000, 500000000, 7200};
  n.UpdatedAt = {1740830400, 123456789, 0};
  n.DeletedAt = {true, {1740837600, 0, -19800}};
  n.UUID = "0195c0de-7a1e-7000-8000-000000000001";
  n.Type = "player";
  n.Token = "Zq3kT8vLm2Xw9RbN4cYp7HdJ";
  n.Hostname = "screen-01";
  n.Version = "2.0.2";
  n.Api = "api.example.test";
  n.WG = {"10.8.0.0/16", "10.8.0.0/16,10.9.0.0/16",
          {"10.8.0.7/32", "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", "private"},
          {"127.0.0.1:51820", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="}};
  n.Stunnel = {"127.0.0.1:5000", "tunnel.example.test:443", "/etc/stunnel"};
  n.Geo = {55.7558f, 37.6173f};
  n.Screen.Api = "media.example.test";
  n.Screen.Version = 3;
  n.Screen.Flipped = true;
  n.Screen.Xorg = {true, false, true};
  n.Screen.Position = {-10, 20};
  n.Screen.Resolution = {1080, 1920};
  n.Uptime = {90123456789, 3600000000000};
  n.Status = model::ACTIVATED;
  return n;
}

void BM_EncodeCompact(benchmark::State& state) {
  const model::Node n = Populated();
  for (auto _ : state) {
    auto r = model::EncodeCompact(n);
    benchmark::DoNotOptimize(r.value.data());
  }
}
BENCHMARK(BM_EncodeCompact);

void BM_EncodeIndented(benchmark::State& state) {
  const model::Node n = Populated();
  for (auto _ : state) {
    auto r = model::EncodeIndented(n);
    benchmark::DoNotOptimize(r.value.data());
  }
}
BENCHMARK(BM_EncodeIndented);

void BM_Decode(benchmark::State& state) {
  const std::string text = model::EncodeCompact(Populated()).value;
  for (auto _ : state) {
    model::Node n;
    auto err = model::DecodeNode(text, n);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(n.Status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode);

}  // namespace
