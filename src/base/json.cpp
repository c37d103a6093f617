/*
 * Encodes JSON values as text, reads a stream of values back one at a time, and picks typed
 * members out of objects. To read, next() drops what was consumed, skips white space, finds where
 * the value ends with a light scan that calls fill() for more bytes, and gives that range to the
 * library's parser, whose events JsonBuilder turns into a value. The scans hold indexes into
 * buffer_, not pointers, because fill() may reallocate it. consumed_ counts the bytes already
 * dropped, so consumed_ plus an index is an offset in the stream; lines_ and counted_ keep the
 * line count in step.
 */
#include "base/json.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/io.h"
#include "base/utf8.h"

namespace oxel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Emits four hex digits, highest first: 0x2028 gives 2, 0, 2, 8 at shifts 12, 8, 4 and 0. A code
// above 0xFFFF would lose its upper bits, so callers pass smaller ones.
void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

void appendAsciiEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '<':
    case '>':
    case '&':
      appendUnicodeEscape(out, c);
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    appendUnicodeEscape(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

void appendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendAsciiEscaped(out, c);
      ++i;
      continue;
    }
    // Invalid bytes become the escape of U+FFFD, so the output stays valid UTF-8 whatever the
    // input holds. The loop advances by decoded.length in that case too, so it ends only if
    // decodeUtf8 reports at least 1 for a bad sequence.
    const Utf8Char decoded = decodeUtf8(text.substr(i));
    const char32_t code = decoded.codePoint;
    if (!decoded.valid()) {
      out += "\\ufffd";
    } else if (code == 0x2028 || code == 0x2029 || code <= 0x9F) {
      appendUnicodeEscape(out, code);
    } else {
      out.append(text.substr(i, decoded.length));
    }
    i += decoded.length;
  }
  out += '"';
}

// Does nothing outside the Indented layout, so the callers need no layout test of their own. At
// depth 2 it adds a newline and four spaces.
void appendNewline(std::string& out, JsonLayout layout, int depth) {
  if (layout != JsonLayout::Indented) return;
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void appendValue(std::string& out, const Json& value, JsonLayout layout, int depth);

void appendObject(std::string& out, const Json& object, JsonLayout layout, int depth) {
  // Without this early return an indented empty object would be split over two lines by the
  // closing newline.
  if (object.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, member] : object.items()) {
    if (!first) out += ',';
    first = false;
    appendNewline(out, layout, depth + 1);
    appendString(out, key);
    out += layout == JsonLayout::Indented ? ": " : ":";
    appendValue(out, member, layout, depth + 1);
  }
  // The closing brace goes back to the object's own depth, one step left of its members.
  appendNewline(out, layout, depth);
  out += '}';
}

void appendArray(std::string& out, const Json& array, JsonLayout layout, int depth) {
  if (array.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const Json& element : array) {
    if (!first) out += ',';
    first = false;
    appendNewline(out, layout, depth + 1);
    appendValue(out, element, layout, depth + 1);
  }
  appendNewline(out, layout, depth);
  out += ']';
}

// Calls itself through appendObject and appendArray, so the call stack grows with the nesting of
// the value.
void appendValue(std::string& out, const Json& value, JsonLayout layout, int depth) {
  switch (value.type()) {
    case Json::value_t::object:
      appendObject(out, value, layout, depth);
      return;
    case Json::value_t::array:
      appendArray(out, value, layout, depth);
      return;
    case Json::value_t::string:
      appendString(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // The library picks the digits, and writes null for a NaN or an infinity, which JSON cannot
      // express.
      out += value.dump();
      return;
    default:
      // Null itself lands here, and so do binary and discarded values, which have no JSON form.
      out += "null";
      return;
  }
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes that end a bare number or literal.
bool endsScalar(char c) {
  return isJsonSpace(c) || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']' || c == '"';
}

// Keeps error messages printable: 'x' is shown as itself, a newline as "byte 0x0A". The cast keeps
// bytes from 0x80 up positive where char is signed.
std::string describeByte(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02X}", b);
}

// The part of the library's parse error after its "at line L, column C: ",
// without the "; last read: '...'" that quotes the input: that may be a
// stretch of a token, and the bytes of an answer are not ours to print.
std::string parseErrorDetail(const std::string& what) {
  std::size_t column = what.find("column ");
  std::size_t colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
  std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
  return detail.substr(0, detail.find("; last read: "));
}

// Builds a value from the parser's events. The library's own builder looks
// each key up among the members read so far, a linear search in an ordered
// object, so that an object of n members took n² steps: minutes for one
// answer of a few MiB. Here every open object keeps an index of its keys.
// A key given twice keeps its first place and takes its last value, as with
// the library. Every event first asks the context, so that a cancelled one
// ends even the longest value at once.
class JsonBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit JsonBuilder(const Context* context) : context_(context) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(std::int64_t value) override { return put(value); }
  bool number_unsigned(std::uint64_t value) override { return put(value); }
  bool number_float(double value, const std::string& /*text*/) override { return put(value); }
  bool string(std::string& value) override { return put(std::move(value)); }
  bool binary(Json::binary_t& value) override { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t /*elements*/) override { return open(Json::object()); }
  bool start_array(std::size_t /*elements*/) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(std::string& name) override;
  bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/,
                   const nlohmann::detail::exception& error) override;

  bool stopped() const { return stopped_; }
  // What the library said when parsing failed, and for a syntax error the
  // position (from 1) within the text where it failed.
  const std::string& errorText() const { return errorText_; }
  std::optional<std::size_t> errorByte() const { return errorByte_; }
  Json take() { return std::move(root_); }

 private:
  struct OpenContainer {
    // Points into root_ or into a container below it, so the builder must not be copied or moved
    // while a container is open.
    Json* value;
    std::unordered_map<std::string, std::size_t> memberAt;  // objects only
  };

  bool goOn();
  Json& nextSlot();
  bool put(Json value);
  bool open(Json container);
  bool close();

  const Context* context_;
  Json root_;
  std::vector<OpenContainer> open_;
  Json* member_ = nullptr;  // the slot of the value after the key just read
  // Tells a cancelled parse from a syntax error, since both make the library's parser return
  // false.
  bool stopped_ = false;
  std::string errorText_;
  std::optional<std::size_t> errorByte_;
};

bool JsonBuilder::goOn() {
  if (context_ != nullptr && context_->cancelled()) stopped_ = true;
  return !stopped_;
}

// Finds where the next value goes: the root, a fresh element at the end of the open array, or the
// slot that key() prepared in the open object. For an array the call itself adds an element, so it
// must run once per value, and after goOn() has agreed.
Json& JsonBuilder::nextSlot() {
  if (open_.empty()) return root_;
  Json& container = *open_.back().value;
  if (container.is_array()) return container.emplace_back();
  return *member_;
}

bool JsonBuilder::put(Json value) {
  if (!goOn()) return false;
  nextSlot() = std::move(value);
  return true;
}

// The slot of a container stays put while it is open: its parent grows
// only once it is closed.
bool JsonBuilder::open(Json container) {
  if (!goOn()) return false;
  Json& slot = nextSlot();
  slot = std::move(container);
  open_.push_back({.value = &slot, .memberAt = {}});
  return true;
}

bool JsonBuilder::close() {
  if (!goOn()) return false;
  open_.pop_back();
  return true;
}

bool JsonBuilder::key(std::string& name) {
  if (!goOn()) return false;
  OpenContainer& object = open_.back();
  auto& members = object.value->get_ref<Json::object_t&>();
  // memberAt maps a key to its index, which stays right because members are only appended. In
  // {"a":1,"b":2,"a":3} the third key finds index 0, so its value overwrites the first and the
  // result is {"a":3,"b":2}. The map copies the name, which leaves it free to be moved below.
  auto [at, added] = object.memberAt.try_emplace(name, members.size());
  // Appends through the base container, because the ordered object's own emplace would search all
  // its members for the key first.
  if (added) members.Container::emplace_back(std::move(name), nullptr);
  // Taken after the append, which may have moved the members to new storage. It is used by the
  // next value event, before this object can grow again.
  member_ = &std::next(members.begin(), static_cast<std::ptrdiff_t>(at->second))->second;
  return true;
}

bool JsonBuilder::parse_error(std::size_t /*position*/, const std::string& /*lastToken*/,
                              const nlohmann::detail::exception& error) {
  errorText_ = error.what();
  // Only a syntax error carries a byte position. For other errors, such as a number out of range,
  // errorByte_ stays empty and parseValue reports the start of the value instead.
  if (const auto* syntax = dynamic_cast<const Json::parse_error*>(&error)) errorByte_ = syntax->byte;
  return false;
}

}  // namespace

std::string_view withoutLibraryTag(std::string_view what) {
  // Turns "[json.exception.out_of_range.406] number overflow" into "number overflow". Text that
  // does not start with '[' or has no "] " comes back unchanged.
  std::size_t end = what.starts_with('[') ? what.find("] ") : std::string_view::npos;
  return end == std::string_view::npos ? what : what.substr(end + 2);
}

std::string encodeJson(const Json& value, JsonLayout layout) {
  std::string out;
  appendValue(out, value, layout, 0);
  return out;
}

Status JsonWriter::write(const Json& value) {
  // The value and its newline go out in a single writeAll call, so a regular file gets the whole
  // record or nothing.
  std::string bytes = encodeJson(value, layout_);
  bytes += '\n';
  return writeAll(*context_, out_, bytes);
}

Result<bool> JsonReader::fill() {
  // The end is remembered, so that a source which could give more after reporting its end, such as
  // a terminal, is not read again. False means the end of the input, not a failure.
  if (sourceDone_) return false;
  // Everything before pos_ is consumed; from pos_ on is the value (or the
  // white space) being read.
  if (maxValue_ > 0 && buffer_.size() - pos_ > maxValue_) return fail(tooLong());
  char chunk[65536];
  Result<std::size_t> n = readSome(*context_, fd_, chunk, sizeof chunk);
  if (!n) return fail(n.error());
  if (*n == 0) {
    sourceDone_ = true;
    return false;
  }
  buffer_.append(chunk, *n);
  return true;
}

// Names the value by pos_, so it has to be called while pos_ is still at the value's start.
Error JsonReader::tooLong() const {
  return Error(fmt::format("the value at offset {} is longer than {} bytes", consumed_ + pos_, maxValue_), kTooLarge);
}

Result<bool> JsonReader::skipSpace() {
  for (;;) {
    while (pos_ < buffer_.size() && isJsonSpace(buffer_[pos_])) ++pos_;
    if (pos_ < buffer_.size()) return true;
    // White space read is dropped, so that no amount of it fills memory.
    countLinesTo(pos_);
    counted_ = 0;
    consumed_ += pos_;
    buffer_.clear();
    pos_ = 0;
    auto more = fill();
    if (!more || !*more) return more;
  }
}

Result<std::size_t> JsonReader::findScalarEnd(std::size_t at) {
  for (;;) {
    while (at < buffer_.size() && !endsScalar(buffer_[at])) ++at;
    if (at < buffer_.size()) return at;
    // fill() only appends, so `at` stays valid and the scan resumes where it stopped.
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return at;  // a number or literal may end with the input
  }
}

Result<std::size_t> JsonReader::findStringEnd(std::size_t at) {
  bool escaped = false;
  // `at` comes in on the opening quote, and the result is one past the closing one: 6 for the six
  // characters "a\"b" starting at 0. The escaped flag outlives a refill, so a backslash at the end
  // of one chunk still covers the first byte of the next.
  for (++at;; ++at) {
    if (at == buffer_.size()) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail("unexpected EOF", kEndInsideValue);
    }
    char c = buffer_[at];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      return at + 1;
    }
  }
}

// Counts brackets without matching their kinds: "[}" counts as complete here, and the parser then
// rejects it. The first byte is an opening bracket, so depth reaches 0 only at the end of the
// outermost container.
Result<std::size_t> JsonReader::findContainerEnd(std::size_t at) {
  int depth = 0;
  for (;; ++at) {
    if (at == buffer_.size()) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail("unexpected EOF", kEndInsideValue);
    }
    char c = buffer_[at];
    // Strings are jumped over whole, so a bracket inside one does not count. `at` is set on the
    // closing quote, and the loop's increment steps past it.
    if (c == '"') {
      auto end = findStringEnd(at);
      if (!end) return end;
      at = *end - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return at + 1;
    }
  }
}

Result<std::size_t> JsonReader::findValueEnd() {
  char first = buffer_[pos_];
  if (first == '{' || first == '[') return findContainerEnd(pos_);
  if (first == '"') return findStringEnd(pos_);
  // A first letter is enough to choose the scan; a misspelt literal such as "nul" is left for the
  // parser to refuse.
  if (first == '-' || (first >= '0' && first <= '9') || first == 't' || first == 'f' || first == 'n') {
    return findScalarEnd(pos_);
  }
  return fail(fmt::format("invalid character {} at offset {}, looking for the beginning of a value",
                          describeByte(first), consumed_ + pos_));
}

void JsonReader::countLinesTo(std::size_t at) {
  // Counts just the part between counted_ and `at`, so no newline is counted twice. Whoever
  // removes bytes from the front of buffer_ must call this first and then set counted_ to 0.
  lines_ += static_cast<std::uint64_t>(std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(counted_),
                                                  buffer_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  counted_ = at;
}

Result<Json> JsonReader::next() {
  countLinesTo(pos_);
  counted_ = 0;
  consumed_ += pos_;
  buffer_.erase(0, pos_);
  pos_ = 0;
  auto any = skipSpace();
  countLinesTo(pos_);
  valueLine_ = lines_ + 1;
  valueOffset_ = consumed_ + pos_;
  if (!any) return fail(any.error());
  if (!*any) return fail("EOF", kEndOfInput);
  auto end = findValueEnd();
  if (!end) return fail(end.error());
  // fill() checks the limit only when more bytes are needed. A value that arrived whole in one
  // chunk passes it unchecked, so its exact length is tested here.
  if (maxValue_ > 0 && *end - pos_ > maxValue_) return fail(tooLong());
  std::size_t start = pos_;
  // Moved before parsing, so that after a syntax error the reader stands past the bad value and
  // does not meet it again.
  pos_ = *end;
  return parseValue(start, *end);
}

Result<Json> JsonReader::parseValue(std::size_t start, std::size_t end) const {
  JsonBuilder builder(context_);
  const bool parsed = Json::sax_parse(buffer_.begin() + static_cast<std::ptrdiff_t>(start),
                                      buffer_.begin() + static_cast<std::ptrdiff_t>(end), &builder);
  if (parsed) return builder.take();
  if (builder.stopped()) return fail(canceledError());
  if (std::optional<std::size_t> byte = builder.errorByte()) {
    // The library counts from 1 within the value; report the stream offset.
    std::uint64_t offset = consumed_ + start + (*byte > 0 ? *byte - 1 : 0);
    // With 100 bytes consumed, a start of 5 and a library byte of 3, the offset is 107. A byte of
    // 0 is kept from wrapping round below zero.
    return fail(fmt::format("invalid JSON at offset {}: {}", offset, parseErrorDetail(builder.errorText())));
  }
  // A number beyond the range of a double; the library gives no position.
  return fail(fmt::format("invalid JSON at offset {}: {}", consumed_ + start, withoutLibraryTag(builder.errorText())));
}

// Lets reading go on with the next line after a bad value. True means a newline was found and
// passed; false means the input ended first. That newline is not counted here but by the next call
// to next(), when it drops the consumed bytes.
Result<bool> JsonReader::skipRestOfLine() {
  for (;;) {
    std::size_t end = buffer_.find('\n', pos_);
    if (end != std::string::npos) {
      pos_ = end + 1;
      return true;
    }
    // What is skipped is dropped as it is read, so that no line fills memory.
    countLinesTo(buffer_.size());
    counted_ = 0;
    consumed_ += buffer_.size();
    buffer_.clear();
    pos_ = 0;
    auto more = fill();
    if (!more || !*more) return more;
  }
}

namespace {

// The JSON type name of a value as errors show it ("string", "number", ...).
std::string_view jsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::null:
      return "null";
    default:
      return "an unsupported value";
  }
}

}  // namespace

Result<JsonFields> JsonFields::of(const Json& value, std::string path) {
  // Null reads as an object without members: find() then returns nullptr and the getters leave
  // their outputs as they were.
  if (value.is_null()) return JsonFields(nullptr, std::move(path));
  if (value.is_object()) return JsonFields(&value, std::move(path));
  if (path.empty()) return fail(fmt::format("expected an object, got {}", jsonTypeName(value)));
  // The path "data.image." is thus shown as "data.image".
  path.pop_back();  // the trailing "." that nested paths carry
  return fail(fmt::format("member \"{}\": expected an object, got {}", path, jsonTypeName(value)));
}

// An exact name wins wherever it stands; otherwise the last name that differs only in ASCII case
// is taken. With {"Name":1,"NAME":2}, "name" finds 2. A member that is null counts as absent, so
// an exact match holding null hides the other spellings.
const Json* JsonFields::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const Json* folded = nullptr;
  for (const auto& [name, member] : object_->items()) {
    if (name == key) {
      folded = &member;
      break;
    }
    if (equalsIgnoringAsciiCase(name, key)) folded = &member;
  }
  if (folded == nullptr || folded->is_null()) return nullptr;
  return folded;
}

Error JsonFields::wrongType(std::string_view key, const Json& value, std::string_view wanted) const {
  return Error(fmt::format("member \"{}\": expected {}, got {}", pathOf(key), wanted, jsonTypeName(value)));
}

Status JsonFields::get(std::string_view key, std::string& out) const {
  const Json* member = find(key);
  if (member == nullptr) return {};
  if (!member->is_string()) return fail(wrongType(key, *member, "a string"));
  out = member->get<std::string>();
  return {};
}

Status JsonFields::get(std::string_view key, std::int64_t& out) const {
  const Json* member = find(key);
  if (member == nullptr) return {};
  // The parser stores integers without a minus sign as unsigned, so this is the usual path for
  // them. 9223372036854775807 fits, and one more is refused rather than wrapped to a negative
  // number.
  if (member->is_number_unsigned()) {
    auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("member \"{}\": {} is out of range for a 64-bit integer", pathOf(key), value));
    }
    out = static_cast<std::int64_t>(value);
    return {};
  }
  // A number with a fraction or exponent is stored as a float, so even 1.0 is refused.
  if (!member->is_number_integer()) return fail(wrongType(key, *member, "an integer"));
  out = member->get<std::int64_t>();
  return {};
}

Status JsonFields::get(std::string_view key, bool& out) const {
  std::optional<bool> value;
  // Goes through an optional, so that an absent member leaves the caller's default in `out`.
  if (Status s = get(key, value); !s) return s;
  if (value) out = *value;
  return {};
}

Status JsonFields::get(std::string_view key, std::optional<bool>& out) const {
  const Json* member = find(key);
  if (member == nullptr) return {};
  if (!member->is_boolean()) return fail(wrongType(key, *member, "a boolean"));
  out = member->get<bool>();
  return {};
}

Status JsonFields::get(std::string_view key, std::vector<std::string>& out) const {
  const Json* member = find(key);
  if (member == nullptr) return {};
  if (!member->is_array()) return fail(wrongType(key, *member, "an array of strings"));
  // Collected apart and moved into `out` at the end, so a wrong element leaves the caller's list
  // untouched.
  std::vector<std::string> values;
  for (const Json& element : *member) {
    if (element.is_null()) {
      // A null element becomes an empty string, which keeps the later elements at their own
      // indexes.
      values.emplace_back();
      continue;
    }
    if (!element.is_string()) {
      return fail(fmt::format("member \"{}\": expected an array of strings, found {} in it", pathOf(key),
                              jsonTypeName(element)));
    }
    values.push_back(element.get<std::string>());
  }
  out = std::move(values);
  return {};
}

}  // namespace oxel
