/*
 * Pins down the exact texts and errors of the JSON code, from encoding through reading a stream of
 * values to decoding into structs. Readers run on strings in memory or on file descriptors, and a
 * Context, where one is given, can end a read early. The end of the input comes back as an error
 * too, told apart by its kind, so a loop over next() stops at the first failure. For the field
 * tests, decodeSample joins a reader to the decodeJson overloads defined here, which fill a Sample
 * and its nested Inner.
 */
#include "base/json.h"

#include <unistd.h>
#include <chrono>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "process.h"

namespace oxel {
namespace {

TEST(EncodeJson, EscapesStringsForHtmlAndBadUtf8) {
  struct Case {
    std::string input;
    std::string encoded;
  };
  const Case cases[] = {
      {.input = "<a href=\"x\">&</a>", .encoded = R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {.input = "back\\slash", .encoded = R"("back\\slash")"},
      {.input = "\n\r\t\b\f", .encoded = R"("\n\r\t\b\f")"},
      {.input = std::string("\x00\x01\x1f", 3), .encoded = R"("\u0000\u0001\u001f")"},
      // DEL and the C1 controls too: a terminal would act on them.
      {.input = "\x7f \u0080\u009b[31m \u00a0", .encoded = "\"\\u007f \\u0080\\u009b[31m \u00a0\""},
      {.input = "line\u2028para\u2029", .encoded = R"("line\u2028para\u2029")"},
      {.input = "caf\u00e9 \u20ac \U0001F600 \ufffd", .encoded = "\"caf\u00e9 \u20ac \U0001F600 \ufffd\""},
      {.input = "a\xff"
                "b",
       .encoded = R"("a\ufffdb")"},
      {.input = "\xe2\x82", .encoded = R"("\ufffd\ufffd")"},                      // truncated sequence
      {.input = "\xed\xa0\x80", .encoded = R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {.input = "\xc0\x80", .encoded = R"("\ufffd\ufffd")"},                      // overlong NUL
      {.input = "\xf4\x90\x80\x80", .encoded = R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(encodeJson(Json(c.input), JsonLayout::Line), c.encoded) << c.encoded;
}

// Keys can carry markup as well as values can, so "<k>" has to lose its angle brackets too.
TEST(EncodeJson, EscapesKeysLikeValues) {
  Json value = Json::object();
  value["<k>"] = "&";
  EXPECT_EQ(encodeJson(value, JsonLayout::Line), R"({"\u003ck\u003e":"\u0026"})");
}

// The names are added out of alphabetical order, so any sorting would show. The size is -(2^53 +
// 1), which a double cannot hold: a detour through floating point would print it ending in 992.
TEST(EncodeJson, LayoutsKeepMemberOrder) {
  Json value = Json::object();
  value["z"] = "first";
  value["size"] = -9007199254740993LL;
  value["nested"] = {{"$link", "bafy"}};
  value["list"] = {"a", "b"};
  value["none"] = Json::object();
  value["empty"] = Json::array();
  value["flag"] = false;
  value["nothing"] = nullptr;

  EXPECT_EQ(encodeJson(value, JsonLayout::Line),
            R"({"z":"first","size":-9007199254740993,"nested":{"$link":"bafy"},"list":["a","b"],)"
            R"("none":{},"empty":[],"flag":false,"nothing":null})");
  // Same value, two spaces per level. Empty containers stay on one line as {} and [], and no
  // newline follows the last brace; ending a value with one is left to JsonWriter.
  EXPECT_EQ(encodeJson(value, JsonLayout::Indented),
            "{\n"
            "  \"z\": \"first\",\n"
            "  \"size\": -9007199254740993,\n"
            "  \"nested\": {\n"
            "    \"$link\": \"bafy\"\n"
            "  },\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"none\": {},\n"
            "  \"empty\": [],\n"
            "  \"flag\": false,\n"
            "  \"nothing\": null\n"
            "}");
  EXPECT_EQ(encodeJson(Json::object(), JsonLayout::Indented), "{}");
}

TEST(JsonWriter, EndsEveryValueWithANewline) {
  testing::TempDir dir;
  std::string path = dir.file("out.json");
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  Context context;
  JsonWriter writer(context, out, JsonLayout::Line);
  ASSERT_TRUE(writer.write(Json{{"a", 1}}));
  ASSERT_TRUE(writer.write(Json("x")));
  // Closing flushes what stdio still buffers; without it the separate descriptor opened below
  // could find the file empty or cut short.
  std::fclose(out);
  auto fd = openForReading(path);
  ASSERT_TRUE(fd);
  char buf[64];
  ssize_t n = read(fd->get(), buf, sizeof buf);
  // The two values make 8 and 4 bytes, newlines included, so a single read into the 64-byte buffer
  // has room for them.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "{\"a\":1}\n\"x\"\n");
}

// Collects values until next() fails and hands that failure out through last, which must not be
// null. A clean end is a failure as well, so the caller has to look at last to tell it from a
// broken value. dump() writes without white space, so spacing in the input does not affect the
// comparison.
std::vector<std::string> readAll(JsonReader& reader, Error* last) {
  std::vector<std::string> values;
  for (;;) {
    auto value = reader.next();
    if (!value) {
      *last = value.error();
      return values;
    }
    values.push_back(value->dump());
  }
}

TEST(JsonReader, ReadsASequenceSeparatedByAnyWhiteSpace) {
  // The brace and bracket inside the string must not close the array or the object, and the second
  // object follows the first with nothing between them. -1.5e3 comes back as "-1500.0" because it
  // is read as floating point, while 7 stays an integer.
  JsonReader reader(std::string_view("\n{\"a\" : [1, \"}\\\"]\"]}{\"b\":2}\n\n  \t[]\r\n\"s\" 7 -1.5e3 true null\n  "));
  Error last("");
  EXPECT_EQ(readAll(reader, &last), (std::vector<std::string>{R"({"a":[1,"}\"]"]})", R"({"b":2})", "[]", "\"s\"", "7",
                                                              "-1500.0", "true", "null"}));
  EXPECT_EQ(last.text(), "EOF");
  // Kinds are compared by address: the pointer must be to kEndOfInput itself.
  EXPECT_EQ(last.kind(), &kEndOfInput);
}

// Lines count across values, white space dropped between reads, and values
// that span lines; a failure names the line its value began on.
TEST(JsonReader, KnowsTheLineEachValueBeginsOn) {
  JsonReader reader(std::string_view("{\"a\":1}\n\n  {\"b\":\n2} 3\n\n\n{\"c\": nope}"));
  std::vector<std::uint64_t> starts;
  for (Result<Json> value = reader.next(); value; value = reader.next()) starts.push_back(reader.valueLine());
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{1, 3, 4}));
  // The loop has ended on the failure, and valueLine() now speaks of the value that failed, not of
  // the last good one.
  EXPECT_EQ(reader.valueLine(), 7u);
}

TEST(JsonReader, TellsACleanEndFromATruncatedOrBrokenValue) {
  struct Case {
    std::string input;
    std::string error;  // the start of the text
    bool eof;
  };
  // White space alone is a clean end, but once a value has begun the end is unexpected and has
  // another kind. "tru" is a syntax error instead, as no bracket or quote is left open. A byte
  // order mark is refused, not skipped. Syntax errors give the place of the fault: in {"a" 1} the
  // 1 is at offset 5. A number too large for a double gives the start of the whole value: 1 for "
  // [1e400]", though the number begins at 2.
  const Case cases[] = {
      {.input = "", .error = "EOF", .eof = true},
      {.input = " \n\t\r ", .error = "EOF", .eof = true},
      {.input = "{\"a\":", .error = "unexpected EOF", .eof = false},
      {.input = "[1, 2", .error = "unexpected EOF", .eof = false},
      {.input = "\"open", .error = "unexpected EOF", .eof = false},
      {.input = "\"esc\\", .error = "unexpected EOF", .eof = false},
      {.input = "\xef\xbb\xbf{}", .error = "invalid character byte 0xEF at offset 0", .eof = false},
      {.input = "  }", .error = "invalid character '}' at offset 2", .eof = false},
      {.input = "{\"a\" 1}", .error = "invalid JSON at offset 5: syntax error", .eof = false},
      {.input = "tru", .error = "invalid JSON at offset 3: syntax error", .eof = false},
      {.input = "{\"a\":1,}", .error = "invalid JSON at offset 7: syntax error", .eof = false},
      {.input = " [1e400]", .error = "invalid JSON at offset 1: number overflow parsing '1e400'", .eof = false},
      {.input = "-2e622", .error = "invalid JSON at offset 0: number overflow parsing '-2e622'", .eof = false},
  };
  for (const Case& c : cases) {
    JsonReader reader{std::string_view(c.input)};
    auto value = reader.next();
    ASSERT_FALSE(value) << c.input;
    // Compares only as much of the message as the case gives, so what the parser adds after
    // "syntax error" is not pinned down.
    EXPECT_EQ(value.error().text().substr(0, c.error.size()), c.error) << value.error().text();
    EXPECT_EQ(hasKind(value.error(), kEndOfInput), c.eof) << c.input;
  }
}

// An input may hold any amount of white space, but no value longer than the
// cap: the one that is fails, with where it began.
TEST(JsonReader, RefusesAValueLongerThanItsCap) {
  testing::TempDir dir;
  const std::size_t cap = 100;
  // 98 letters and two quotes make exactly 100 bytes, the longest value that still passes. The
  // 200000 spaces before it are far beyond the cap and must not count towards it.
  std::string exact = "\"" + std::string(cap - 2, 'x') + "\"";
  std::string content = std::string(200000, ' ') + exact + "\n[" + std::string(cap, '1') + "]";
  auto fd = openForReading(dir.write("values", content));
  ASSERT_TRUE(fd);
  Context context;
  JsonReader reader(context, fd->get(), cap);
  auto first = reader.next();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->get<std::string>().size(), cap - 2);
  auto second = reader.next();
  ASSERT_FALSE(second);
  // Offsets count from the start of the input: 200000 spaces, 100 bytes of the first value and one
  // newline put the second at 200101. With its brackets it is 102 bytes long.
  EXPECT_EQ(second.error().text(), fmt::format("the value at offset {} is longer than 100 bytes", 200000 + cap + 1));
  EXPECT_EQ(second.error().kind(), &kTooLarge);
}

// A parse error says where and why, but quotes none of the input: what was
// read may be a stretch of a token.
TEST(JsonReader, ParseErrorsQuoteNoneOfTheInput) {
  // Four ways to break the text next to the token: a raw control character, an unknown escape, a
  // missing opening quote and a missing comma. Each places the word searched for below where a
  // parser might quote it.
  const std::string cases[] = {
      std::string(R"({"accessJwt":"eyJsecret)") + "\x01" + "\"}",
      R"({"accessJwt":"eyJsecret\q"})",
      R"({"accessJwt": eyJsecret})",
      R"({"accessJwt":"eyJsecret" "x"})",
  };
  for (const std::string& input : cases) {
    JsonReader reader{std::string_view(input)};
    auto value = reader.next();
    ASSERT_FALSE(value) << input;
    EXPECT_EQ(value.error().text().find("secret"), std::string::npos) << value.error().text();
    EXPECT_TRUE(value.error().text().starts_with("invalid JSON at offset ")) << value.error().text();
  }
}

// Hostile input must not exhaust the stack, neither while reading nor when
// the value is thrown away.
TEST(JsonReader, SurvivesDeepNesting) {
  const std::size_t depth = 100000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  JsonReader reader{std::string_view(deep)};
  // The value is a temporary that dies at the end of this statement, so the line covers both
  // building it and taking it apart.
  EXPECT_TRUE(reader.next());
  // Two braces in a row are already bad syntax, yet the expected error is the missing end: the
  // reader looks for where the value closes before it judges the grammar.
  std::string unclosed = std::string(depth, '{');
  JsonReader broken{std::string_view(unclosed)};
  auto value = broken.next();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text(), "unexpected EOF");
}

// Members are indexed as they are read, which must not change what the
// value holds: the order of arrival, and for a key given twice its first
// place with its last value, in objects at any depth.
TEST(JsonReader, KeepsMemberOrderAndTheLastOfARepeatedKey) {
  struct Case {
    std::string input;
    std::string read;  // in the line layout
  };
  // A repeated key replaces the earlier value whole and does not merge objects: the first "a" with
  // its "x" is gone in the third case. Keys count per object, so the two "k" in separate array
  // elements do not meet, and the empty key follows the same rule.
  const Case cases[] = {
      {.input = R"({"b":1,"a":2,"c":3})", .read = R"({"b":1,"a":2,"c":3})"},
      {.input = R"({"a":1,"b":2,"a":3})", .read = R"({"a":3,"b":2})"},
      {.input = R"({"a":{"x":1,"x":[2]},"a":{"y":{"z":0}}})", .read = R"({"a":{"y":{"z":0}}})"},
      {.input = R"([{"k":1,"k":null},{"k":2}])", .read = R"([{"k":null},{"k":2}])"},
      {.input = R"({"":1,"":2})", .read = R"({"":2})"},
  };
  for (const Case& c : cases) {
    JsonReader reader{std::string_view(c.input)};
    auto value = reader.next();
    ASSERT_TRUE(value) << c.input << ": " << value.error().text();
    EXPECT_EQ(encodeJson(*value, JsonLayout::Line), c.read) << c.input;
  }
}

// Building a large value takes a while; a cancelled context ends it, as it
// ends a wait for input.
TEST(JsonReader, ACancelledContextEndsTheReadingOfAValueInMemory) {
  std::string many = "{";
  for (int member = 0; member < 1000; ++member) many += fmt::format("\"{}\":[{}],", member, member);
  many += "\"last\":0}";
  Context context;
  JsonReader reader(context, many);
  // Proves that the text itself is good, so the failure after cancel() can only come from the
  // context. The input is all in memory, so there is no wait that cancelling could interrupt; the
  // reader has to check for itself.
  ASSERT_TRUE(reader.next()) << "a context not cancelled changes nothing";
  context.cancel();
  JsonReader cancelled(context, many);
  auto value = cancelled.next();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text(), "interrupted");
  EXPECT_EQ(value.error().kind(), &kCanceled);
}

TEST(JsonReader, TakesTheFirstValueAndLeavesTheRest) {
  // The second value is cut off in the middle of a key. It must not spoil the first, since nobody
  // asks for it.
  JsonReader reader(std::string_view("{\"cid\":\"x\"}\n{\"broken"));
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["cid"], "x");
}

// A producer that has written one value and keeps the pipe open must get
// that value back without the reader waiting for more.
TEST(JsonReader, ServesEachValueAsItArrivesThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  Context context;
  JsonReader reader(context, readEnd.get());
  // The newline after 42 matters: without it more digits could follow, and the reader could not
  // know that the number is complete. The last chunk needs none, as its closing bracket ends it.
  for (std::string_view chunk : {"{\"file\":\"a\"}\n", "  42\n", "[\"x\"]"}) {
    ASSERT_EQ(write(writeEnd.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    // Reads on another thread, so that a reader that blocks shows up as a timeout here and does
    // not hang the test.
    auto pending = std::async(std::launch::async, [&reader] { return reader.next(); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // The future of std::async waits for its thread when destroyed, so leaving with the reader
      // still blocked would hang. Assigning an empty UniqueFd closes the write end, which gives
      // the reader its end of input.
      writeEnd = UniqueFd();  // unblock the reader before failing
      FAIL() << "reader waited for more input than the value needed";
    }
    auto value = pending.get();
    ASSERT_TRUE(value) << value.error().text();
  }
  // Only the closed write end tells the reader that nothing more will come; until then an empty
  // pipe means waiting.
  writeEnd = UniqueFd();
  auto end = reader.next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), &kEndOfInput);
}

// A wait for the rest of a value gives way to cancellation, as a signal
// brings it, while the producer keeps the pipe open and silent.
TEST(JsonReader, WaitForMoreInputEndsWhenTheContextIsCancelled) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  // These 8 bytes open an object and stop before the member's value, so next() cannot finish by
  // itself.
  ASSERT_EQ(write(writeEnd.get(), "{\"file\":", 8), 8);
  Context context;
  JsonReader reader(context, readEnd.get());
  auto pending = std::async(std::launch::async, [&reader] { return reader.next(); });
  // This may come before the other thread has begun to wait or after it; the read has to end in
  // both cases.
  context.cancel();
  if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    writeEnd = UniqueFd();  // unblock the reader before failing
    FAIL() << "the reader kept waiting";
  }
  auto value = pending.get();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text(), "interrupted");
  EXPECT_EQ(value.error().kind(), &kCanceled);
}

struct Inner {
  std::string link;
};

// path says where the record sits in the document, so that an error inside it reads "inner.$link"
// and not just "$link". It is empty for a record decoded by itself.
Status decodeJson(const Json& value, Inner& out, std::string path = {}) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  return fields->get("$link", out.link);
}

// The defaults "unset" and -1 differ from an empty string and zero, so a test can tell an
// untouched member from one that was set. The optional members tell a missing one from a false or
// empty one.
struct Sample {
  std::string name = "unset";
  std::int64_t size = -1;
  bool flag = false;
  std::optional<bool> active;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
};

Status decodeJson(const Json& value, Sample& out) {
  auto fields = JsonFields::of(value);
  if (!fields) return fail(fields.error());
  // The braced list calls every getter, in order, before the loop looks at the first status. A bad
  // member therefore does not keep later ones from being filled, and the error reported is the
  // first in this order, not in the order of the input.
  for (Status s :
       {fields->get("name", out.name), fields->get("size", out.size), fields->get("flag", out.flag),
        fields->get("active", out.active), fields->get("tags", out.tags), fields->getRecord("inner", out.inner)}) {
    if (!s) return s;
  }
  return {};
}

// Decodes the first value of the text only. Read errors and decode errors come back the same way,
// and on either the partly filled sample is dropped.
Result<Sample> decodeSample(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.next();
  if (!value) return fail(value.error());
  Sample sample;
  if (Status s = decodeJson(*value, sample); !s) return fail(s.error());
  return sample;
}

TEST(JsonFields, MatchesKeysByLetterCaseAndIgnoresTheRest) {
  auto sample = decodeSample(R"({"NAME":"n","Size":5,"FLAG":true,"Tags":["a",null],"extra":{"x":[1]},)"
                             R"("INNER":{"$LINK":"bafy","other":1},"active":false})");
  ASSERT_TRUE(sample) << sample.error().text();
  EXPECT_EQ(sample->name, "n");
  EXPECT_EQ(sample->size, 5);
  EXPECT_TRUE(sample->flag);
  EXPECT_EQ(sample->active, false);
  // A null inside the array keeps its place as an empty string; it is neither skipped nor an
  // error.
  EXPECT_EQ(sample->tags, (std::vector<std::string>{"a", ""}));
  ASSERT_TRUE(sample->inner);
  EXPECT_EQ(sample->inner->link, "bafy");
}

TEST(JsonFields, AnExactKeyWinsOverOthersThatDifferInCase) {
  struct Case {
    const char* input;
    const char* name;
  };
  // Position does not matter to an exact match: "name" wins from the middle and from the front.
  // Without one, the last of the variants counts, so "Name" beats the earlier "NAME".
  const Case cases[] = {
      {.input = R"({"NAME":"a","name":"b","Name":"c"})", .name = "b"},
      {.input = R"({"NAME":"a","Name":"c"})", .name = "c"},
      {.input = R"({"name":"b","NAME":"a"})", .name = "b"},
  };
  for (const Case& c : cases) {
    auto sample = decodeSample(c.input);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->name, c.name) << c.input;
  }
}

TEST(JsonFields, NullAndMissingMembersLeaveTheirTargetAlone) {
  // A bare null in place of the object is accepted and treated like {}, whereas other types that
  // are not objects are errors, as the next test shows.
  for (const char* input : {"{}", "null", R"({"name":null,"size":null,"tags":null,"inner":null,"active":null})"}) {
    auto sample = decodeSample(input);
    ASSERT_TRUE(sample) << input;
    EXPECT_EQ(sample->name, "unset");
    EXPECT_EQ(sample->size, -1);
    EXPECT_FALSE(sample->active);
    EXPECT_FALSE(sample->inner);
  }
}

TEST(JsonFields, AWrongTypeIsAnErrorNamingTheMember) {
  struct Case {
    const char* input;
    const char* error;
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and has a message of
  // its own. Strings are not converted: "5" is no integer and "true" no boolean. When the document
  // itself has the wrong type there is no member to name, so the message starts with what was
  // expected.
  const Case cases[] = {
      {.input = R"({"name":5})", .error = R"(member "name": expected a string, got a number)"},
      {.input = R"({"size":"5"})", .error = R"(member "size": expected an integer, got a string)"},
      {.input = R"({"size":1.5})", .error = R"(member "size": expected an integer, got a number)"},
      {.input = R"({"size":9223372036854775808})",
       .error = R"(member "size": 9223372036854775808 is out of range for a 64-bit integer)"},
      {.input = R"({"flag":"true"})", .error = R"(member "flag": expected a boolean, got a string)"},
      {.input = R"({"tags":"a"})", .error = R"(member "tags": expected an array of strings, got a string)"},
      {.input = R"({"tags":["a",1]})", .error = R"(member "tags": expected an array of strings, found a number in it)"},
      {.input = R"({"inner":"x"})", .error = R"(member "inner": expected an object, got a string)"},
      {.input = R"({"inner":{"$link":7}})", .error = R"(member "inner.$link": expected a string, got a number)"},
      {.input = "[]", .error = "expected an object, got an array"},
      {.input = "\"text\"", .error = "expected an object, got a string"},
  };
  for (const Case& c : cases) {
    auto sample = decodeSample(c.input);
    ASSERT_FALSE(sample) << c.input;
    // Compares the whole message, so a change of wording in the decoder has to be matched in the
    // cases.
    EXPECT_EQ(sample.error().text(), c.error);
  }
}

}  // namespace
}  // namespace oxel
