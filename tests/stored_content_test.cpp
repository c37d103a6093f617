#include "instance/stored_content.h"

#include <string>

#include <gtest/gtest.h>

namespace oxel {
namespace {

constexpr const char* kFive = "bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq";  // "hello"
constexpr const char* kOther = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";

TEST(StoredContent, JudgesOnlyRawSha256Answers) {
  const ContentId sent{kFive, 5};
  struct Case {
    const char* name;
    UploadedBlob blob;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {.name = "the same content", .blob = {{kFive}, "text/plain", 5}, .error = ""},
      {.name = "the same in upper-case base32",
       .blob = {{"BAFKREIBM6JG3UX5QUMHCN2B3FLC3TYU6DMLB4XA7U5BF44YEGNRJHC4YEQ"}, "", 5},
       .error = ""},
      {.name = "another CID",
       .blob = {{kOther}, "text/plain", 5},
       .error = std::string("the instance stored other content (cid ") + kOther + " for 5 bytes; sent " + kFive +
                " for 5 bytes)"},
      {.name = "another size",
       .blob = {{kFive}, "text/plain", 6},
       .error = std::string("the instance stored other content (cid ") + kFive + " for 6 bytes; sent " + kFive +
                " for 5 bytes)"},
      {.name = "a CID with a control character",
       .blob = {{"bafkrei\x1b[2J"}, "", 5},
       .error = std::string("the instance stored other content (cid bafkrei\\x1b[2J for 5 bytes; sent ") + kFive +
                " for 5 bytes)"},
      {.name = "a dag-pb CID is not judged", .blob = {{"bafybeiaaaa"}, "", 99}, .error = ""},
      {.name = "no CID at all is not judged", .blob = {{""}, "", 0}, .error = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked = checkStoredContent(c.blob, sent);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
      EXPECT_TRUE(hasKind(checked.error(), kOtherContentStored));
    }
  }
}

// What the watcher saw last is what the server got: a resend from the first
// byte forgets the attempt before it, whether the body is hashed where it is
// sent or beside the send.
TEST(StoredContent, SentContentStartsOverWithEverySend) {
  // Bytes that differ from block to block, so that blocks hashed out of
  // order would show.
  std::string large((BackgroundContentHasher::kBlockSize * 3) + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
  const std::string bodies[] = {"hello", large};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.size());
    ContentHasher whole;
    whole.update(body);
    SentContent sent(static_cast<std::int64_t>(body.size()));
    sent.restart();
    sent.sent(std::string_view(body).substr(0, body.size() - 2));
    sent.restart();
    sent.sent(std::string_view(body).substr(0, 2));
    sent.sent(std::string_view(body).substr(2));
    EXPECT_EQ(sent.finish(), whole.finish());
  }
}

}  // namespace
}  // namespace oxel
