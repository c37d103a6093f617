// The JSON stream reader that reads manifests and server answers, on bytes in
// memory and on a descriptor that delivers them in small pieces. The first
// input byte sets the piece size; the rest is the stream.
//
// Beside not crashing: both sources give the same values and the same errors
// in the same order, so a value split across reads is read as if it came
// whole; and the reader ends with an error (end of input or a fault) rather
// than running on.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/json.h"
#include "fuzz_support.h"

namespace oxel::fuzz {
namespace {

// What one call to next() gave, in a comparable form.
struct Outcome {
  bool ok;
  std::string text;  // the value in the line layout, or the error text
  const ErrorKind* kind = nullptr;

  bool operator==(const Outcome&) const = default;
};

std::vector<Outcome> readAll(JsonReader& reader, std::size_t limit) {
  std::vector<Outcome> outcomes;
  while (outcomes.size() < limit) {
    Result<Json> value = reader.next();
    if (!value) {
      outcomes.push_back({false, value.error().text(), value.error().kind()});
      return outcomes;
    }
    outcomes.push_back({true, encodeJson(*value, JsonLayout::Line)});
  }
  return outcomes;
}

// A pipe in packet mode hands the reader exactly one piece per read, the same
// pieces on every run. Every piece takes a page of the pipe, so the pipe is
// made large enough to hold them all before reading starts.
constexpr std::size_t kMaxPieces = 128;

std::vector<Outcome> readInPieces(std::string_view stream, std::size_t pieceSize, std::size_t limit) {
  int ends[2];
  require(pipe2(ends, O_DIRECT | O_CLOEXEC) == 0, "a packet pipe opens");
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  require(fcntl(writeEnd.get(), F_SETPIPE_SZ, static_cast<int>(kMaxPieces * 4096)) >= 0, "the pipe grows");
  for (std::size_t at = 0; at < stream.size(); at += pieceSize) {
    std::string_view piece = stream.substr(at, pieceSize);
    require(write(writeEnd.get(), piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()),
            "the pipe takes every piece");
  }
  writeEnd = UniqueFd();
  Context context;
  JsonReader reader(context, readEnd.get());
  return readAll(reader, limit);
}

}  // namespace
}  // namespace oxel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxel;
  using fuzz::require;
  if (size == 0) return 0;
  std::string_view stream = fuzz::asText(data + 1, size - 1);
  std::size_t pieceSize =
      std::max<std::size_t>(1 + data[0] % 16, (stream.size() + fuzz::kMaxPieces - 1) / fuzz::kMaxPieces);
  // Every value takes at least one byte, so the stream cannot hold more.
  std::size_t limit = stream.size() + 1;

  JsonReader inMemory(stream);
  std::vector<fuzz::Outcome> expected = fuzz::readAll(inMemory, limit);
  require(!expected.empty() && !expected.back().ok, "the reader ends with an error");
  require(fuzz::readInPieces(stream, pieceSize, limit) == expected, "reading in pieces changes nothing");
  return 0;
}
