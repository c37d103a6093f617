// base58btc of identity material: a peer ID (a 38-byte multihash, 52
// characters) is encoded once per init, and decoded wherever it is read back.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/base58.h"

namespace oxel {
namespace {

std::vector<std::uint8_t> sampleBytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  bytes[0] = 0;  // a leading zero, as in an identity multihash
  return bytes;
}

void encode(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = sampleBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = base58Encode(bytes);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(encode)->Arg(38)->Arg(256);

void decode(benchmark::State& state) {
  const std::string text = base58Encode(sampleBytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto bytes = base58Decode(text);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(decode)->Arg(38)->Arg(256);

}  // namespace
}  // namespace oxel
