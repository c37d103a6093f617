#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "base/io.h"
#include "cli/upload.h"
#include "process.h"

namespace oxel {
namespace {

using testing::TempDir;

// The size comes from seeking, and the body must then start at the first
// byte, wherever an earlier reader left the position.
TEST(BodySize, MeasuresAndRewindsWhereverThePositionWas) {
  struct Case {
    std::string content;
    off_t startAt;
  };
  const Case cases[] = {{.content = "", .startAt = 0},
                        {.content = "hello", .startAt = 0},
                        {.content = "hello", .startAt = 3},
                        {.content = std::string(70000, 'x'), .startAt = 65536}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.content.size() << " bytes from " << c.startAt);
    auto fd = openForReading(dir.write("f", c.content));
    ASSERT_TRUE(fd) << fd.error().text();
    ASSERT_EQ(lseek(fd->get(), c.startAt, SEEK_SET), c.startAt);
    auto size = bodySize(fd->get());
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(*size, static_cast<std::int64_t>(c.content.size()));
    char first = 0;
    if (!c.content.empty()) {
      ASSERT_EQ(read(fd->get(), &first, 1), 1);
      EXPECT_EQ(first, c.content.front());
    }
  }
}

TEST(BodySize, FailsOnAPipeWithoutReadingIt) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  ASSERT_EQ(write(writer.get(), "abc", 3), 3);
  auto size = bodySize(reader.get());
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().text(), "seek: illegal seek");
  char buf[4];
  EXPECT_EQ(read(reader.get(), buf, sizeof buf), 3);  // still all there: nothing was consumed
}

}  // namespace
}  // namespace oxel
