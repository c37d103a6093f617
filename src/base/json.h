#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace oxel {

// The input ended inside a value: a producer that was cut short, or a
// value that was never closed.
inline constexpr ErrorKind kEndInsideValue{"end inside a value"};

// Parsed JSON keeps the members of an object in the order they came in, so
// that when several keys match one member by letter case the last one read
// wins, as a plain front-to-back decode would have it.
using Json = nlohmann::ordered_json;

enum class JsonLayout {
  Line,      // the whole value on one line, no white space between tokens
  Indented,  // one member or element per line, two spaces per level
};

// The JSON library's error text without its leading "[json.exception...] "
// tag, which tells a reader nothing.
std::string_view withoutLibraryTag(std::string_view what);

// The bytes of a value, without the trailing newline. Strings are escaped so
// that the output can be embedded in HTML: "<", ">", "&", U+2028 and U+2029
// as \u escapes, and every byte that is not valid UTF-8 as \ufffd. DEL and
// the C1 controls (U+0080 to U+009F) are \u escapes too, beside the C0 ones
// that JSON requires, so that no value shown on a terminal can drive it.
std::string encodeJson(const Json& value, JsonLayout layout);

// Writes values to a stream, each followed by a newline.
class JsonWriter {
 public:
  // A write that waits for the stream's reader ends when the context is
  // cancelled, as writeAll's does.
  JsonWriter(const Context& context, std::FILE* out, JsonLayout layout)
      : context_(&context), out_(out), layout_(layout) {}
  Status write(const Json& value);

 private:
  const Context* context_;
  std::FILE* out_;
  JsonLayout layout_;
};

// Reads JSON values one at a time from a descriptor (borrowed, never closed)
// or from bytes in memory. Values may be separated by any white space. It
// reads no further than the value it returns needs, so a producer that is
// still writing is served value by value, and whatever follows the first
// value stays unread. A wait for more input ends when the context is
// cancelled.
class JsonReader {
 public:
  // A value longer than `maxValue` bytes (0: no limit) fails
  // (kTooLarge) once that much of it has been read, so that an
  // endless input cannot fill memory.
  JsonReader(const Context& context, int fd, std::size_t maxValue = 0)
      : context_(&context), fd_(fd), maxValue_(maxValue) {}
  explicit JsonReader(std::string_view bytes) : buffer_(bytes), sourceDone_(true) {}
  // Bytes in memory whose reading ends early, with canceledError(), once the
  // context is cancelled: a large value takes a while to build.
  JsonReader(const Context& context, std::string_view bytes) : context_(&context), buffer_(bytes), sourceDone_(true) {}

  // The next value. Nothing but white space before the end gives the error
  // "EOF" (kEndOfInput); an end inside a value gives "unexpected EOF"
  // (kEndInsideValue).
  Result<Json> next();

  // The line (from 1) on which the value that next() last returned or
  // failed on began, for messages that point a person at it.
  std::uint64_t valueLine() const { return valueLine_; }
  // Whether reading has got past the value that next() last failed on; if
  // not, another next() would fail the same way again.
  bool pastFailedValue() const { return consumed_ + pos_ > valueOffset_; }
  // Skips what is left of the line the reading stands on, for a reader of
  // JSON lines that goes on after text it cannot read: the next value may
  // begin on the next line. False when the input ended first.
  Result<bool> skipRestOfLine();

 private:
  Result<bool> fill();  // false at the end of the source
  // Counts the line breaks read up to buffer_[at], before they are dropped.
  void countLinesTo(std::size_t at);
  Error tooLong() const;
  Result<bool> skipSpace();
  Result<std::size_t> findValueEnd();
  Result<std::size_t> findScalarEnd(std::size_t at);
  Result<std::size_t> findStringEnd(std::size_t at);
  Result<std::size_t> findContainerEnd(std::size_t at);
  Result<Json> parseValue(std::size_t start, std::size_t end) const;

  const Context* context_ = nullptr;  // always set when reading from fd_
  int fd_ = -1;
  std::size_t maxValue_ = 0;
  std::string buffer_;
  std::size_t pos_ = 0;         // next unread byte of buffer_
  std::uint64_t consumed_ = 0;  // bytes dropped from the front of buffer_
  bool sourceDone_ = false;
  std::size_t counted_ = 0;  // buffer_ before this is counted in lines_
  std::uint64_t lines_ = 0;  // line breaks before counted_
  std::uint64_t valueLine_ = 0;
  std::uint64_t valueOffset_ = 0;
};

// A whole JSON value taken as it is.
inline Status decodeJson(const Json& value, Json& out, const std::string& = {}) {
  out = value;
  return {};
}

// The members of a JSON object as a record reads them: a key matches a member
// exactly or, failing that, by letter case; keys the record does not define
// are ignored; a member that is missing or null leaves its target untouched;
// a value of the wrong type is an error that names the member's path.
class JsonFields {
 public:
  // A null value reads as an object without members; any other value that is
  // not an object is an error. `path` names the value in errors ("blob.").
  static Result<JsonFields> of(const Json& value, std::string path = {});

  // The member's value, or nullptr when it is missing or null.
  const Json* find(std::string_view key) const;
  std::string pathOf(std::string_view key) const { return path_ + std::string(key); }

  Status get(std::string_view key, std::string& out) const;
  Status get(std::string_view key, std::int64_t& out) const;
  Status get(std::string_view key, bool& out) const;
  Status get(std::string_view key, std::optional<bool>& out) const;
  Status get(std::string_view key, std::vector<std::string>& out) const;

  // A nested record, read by its own decodeJson(value, out, path).
  template <class Record>
  Status getRecord(std::string_view key, Record& out) const {
    const Json* member = find(key);
    if (member == nullptr) return {};
    return decodeJson(*member, out, pathOf(key) + ".");
  }
  // A nested record that stays absent when the member is missing or null.
  template <class Record>
  Status getRecord(std::string_view key, std::optional<Record>& out) const {
    const Json* member = find(key);
    if (member == nullptr) return {};
    Record record;
    if (Status s = decodeJson(*member, record, pathOf(key) + "."); !s) return s;
    out = std::move(record);
    return {};
  }
  // A list of nested records, each read by its own decodeJson; a null
  // element reads as a record without members.
  template <class Record>
  Status getRecords(std::string_view key, std::vector<Record>& out) const {
    const Json* member = find(key);
    if (member == nullptr) return {};
    if (!member->is_array()) return fail(wrongType(key, *member, "an array"));
    std::vector<Record> records(member->size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (Status s = decodeJson((*member)[i], records[i], fmt::format("{}[{}].", pathOf(key), i)); !s) return s;
    }
    out = std::move(records);
    return {};
  }

 private:
  JsonFields(const Json* object, std::string path) : object_(object), path_(std::move(path)) {}
  Error wrongType(std::string_view key, const Json& value, std::string_view wanted) const;

  const Json* object_;  // nullptr for a null value
  std::string path_;
};

// Records decode with a function of this shape, found by argument-dependent
// lookup: Status decodeJson(const Json& value, Record& out, std::string path = {}).
template <class T>
concept JsonDecodable = requires(const Json& value, T& out) {
  { decodeJson(value, out) } -> std::same_as<Status>;
};

}  // namespace oxel
