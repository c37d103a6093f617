#include "instance/stored_content.h"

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
// byte forgets the attempt before it.
TEST(StoredContent, SentContentStartsOverWithEverySend) {
  SentContent sent;
  sent.restart();
  sent.sent("hel");
  sent.restart();
  sent.sent("he");
  sent.sent("llo");
  EXPECT_EQ(sent.finish(), (ContentId{kFive, 5}));
}

}  // namespace
}  // namespace oxel
