// Content sniffing of an untyped upload: at most 512 bytes, once per file.

#include <benchmark/benchmark.h>

#include <string>

#include "instance/sniff.h"

namespace oxel {
namespace {

void sniff(benchmark::State& state, std::string data) {
  std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  for (auto _ : state) {
    std::string type = sniffContentType(bytes);
    benchmark::DoNotOptimize(type);
  }
}

// Plain text passes every signature before the binary-byte scan decides.
std::string plainText() {
  std::string text;
  while (text.size() < kSniffLength) text += "the quick brown fox jumps over the lazy dog\n";
  return text;
}

// PNG matches early among the images.
std::string png() {
  return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(kSniffLength - 8, '\x01');
}

BENCHMARK_CAPTURE(sniff, plain_text, plainText());
BENCHMARK_CAPTURE(sniff, png, png());

}  // namespace
}  // namespace oxel
