#include "base/context.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"

namespace oxel {
namespace {

bool readable(const Context& context) {
  pollfd wait{context.waitFd(), POLLIN, 0};
  return poll(&wait, 1, 0) == 1;
}

// A part of a command can be stopped on its own (an entry of a batch after
// an earlier one failed), while a cancelled command stops every part, even
// one that starts afterwards.
TEST(Context, AChildStopsWithItsParentOrAloneAndNeverStopsTheParent) {
  Context command;
  Context first(&command);
  Context second(&command);
  first.cancel();
  EXPECT_TRUE(first.cancelled());
  EXPECT_TRUE(readable(first));
  EXPECT_FALSE(second.cancelled());
  EXPECT_FALSE(command.cancelled());
  EXPECT_FALSE(readable(command));

  Context grandchild(&second);
  command.cancel();
  EXPECT_TRUE(second.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_TRUE(readable(grandchild));
  Context late(&command);
  EXPECT_TRUE(late.cancelled());
  EXPECT_TRUE(readable(late));
}

// Every descriptor the process may have is taken, under a limit lowered for
// the test, until the object goes.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &low);
    for (UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC)); fd.valid();
         fd = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC))) {
      taken_.push_back(std::move(fd));
    }
  }
  ~DescriptorsTaken() {
    taken_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<UniqueFd> taken_;
};

// Out of descriptors, a context is made all the same and says why it cannot
// be waited on; the process goes on to report that rather than abort.
// (Only the context is made while the descriptors are taken: the sanitizers
// test memory through a pipe, so without a descriptor every check fails.)
TEST(Context, WithoutADescriptorSaysSoInsteadOfAborting) {
  Context command;
  std::optional<Context> entry;
  {
    DescriptorsTaken taken;
    entry.emplace(&command);
  }
  Status usable = entry->usable();
  ASSERT_FALSE(usable);
  EXPECT_EQ(usable.error().text(), "making a cancellation context: too many open files");
  EXPECT_TRUE(hasKind(usable.error(), kOutOfDescriptors));
  command.cancel();
  EXPECT_TRUE(entry->cancelled());
  EXPECT_TRUE(command.usable());
}

}  // namespace
}  // namespace oxel
