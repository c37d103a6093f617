// The interop tests run whole inside a private network: nothing they start,
// the oxel binary included, can reach anything but loopback, and names
// resolve only through the hosts file and name server set up here.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "private_network.h"
#include "process.h"
#include "stack.h"

namespace {

class StackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto stack = oxel::testing::InteropStack::start();
    ASSERT_TRUE(stack.has_value()) << stack.error().text();
    stack_ = std::move(*stack);
  }
  void TearDown() override { stack_.reset(); }

 private:
  std::unique_ptr<oxel::testing::InteropStack> stack_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  oxel::testing::TempDir files;
  auto entered = oxel::testing::enterPrivateNetwork(files.write("resolv.conf", "nameserver 127.0.0.1\n"),
                                                    files.write("hosts", oxel::testing::stackHostsFile()));
  if (!entered) {
    std::fprintf(stderr, "oxel_interop_tests: cannot make a private network (it needs root): %s\n",
                 entered.error().text().c_str());
    return 1;
  }
  ::testing::AddGlobalTestEnvironment(new StackEnvironment);
  return RUN_ALL_TESTS();
}
