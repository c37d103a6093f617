// Writing file references: one per upload in the indented layout, one per
// manifest line in the line layout.

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.h"
#include "instance/fileref.h"

namespace oxel {
namespace {

FileRef sampleFileRef() {
  return FileRef{
      .type = std::string(kFileRecordType),
      .cid = {"bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku"},
      .ipfsRoot = {"bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi"},
      .size = 48213,
      .mimeType = "image/jpeg",
      .providers = {"https://oxel.example.com"},
  };
}

void writeFileRef(benchmark::State& state, JsonLayout layout) {
  const FileRef record = sampleFileRef();
  for (auto _ : state) {
    std::string out = encodeJson(toJson(record), layout);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(writeFileRef, indented, JsonLayout::Indented);
BENCHMARK_CAPTURE(writeFileRef, line, JsonLayout::Line);

// A long string with markup and non-ASCII text, which takes the escaping and
// the UTF-8 checks on every byte.
void writeLongText(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "<b>naïve & café</b> — ";
  const Json value = text;
  for (auto _ : state) {
    std::string out = encodeJson(value, JsonLayout::Line);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(writeLongText)->Arg(4096);

// Reading one object of n members, as a hostile answer of a few MiB would
// send: the time per member must not grow with n.
void readObjectOfManyMembers(benchmark::State& state) {
  std::string text = "{";
  for (std::int64_t member = 0; member < state.range(0); ++member) text += fmt::format("\"{}\":0,", member);
  text.back() = '}';
  for (auto _ : state) {
    JsonReader reader{std::string_view(text)};
    Result<Json> value = reader.next();
    benchmark::DoNotOptimize(value);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(readObjectOfManyMembers)->RangeMultiplier(4)->Range(1 << 10, 1 << 19)->Complexity(benchmark::oN);

}  // namespace
}  // namespace oxel
