#include "base/context.h"

#include <poll.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace oxel
