/*
 * Runs a callback in a private network and checks, from the one string it returns, that loopback
 * is the only interface and that the resolver files hold the given text.
 */
#include "netns.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <fstream>
#include <sstream>

namespace oxel::testing {
namespace {

// A file that cannot be opened gives an empty string.
std::string fileText(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PrivateNetwork, HasOnlyLoopbackAndTheGivenFiles) {
  OXEL_REQUIRE_PRIVATE_NETWORK();
  PrivateNetworkFiles files;
  files.resolvConf = "nameserver 127.0.0.1\n";
  files.hosts = "127.0.0.1 localhost alice.example.net\n";
  std::string seen = runInPrivateNetwork(files, [] {
    std::string interfaces;
    // The list ends with an entry whose index is 0 and has to be released with if_freenameindex.
    if (struct if_nameindex* list = if_nameindex()) {
      for (struct if_nameindex* i = list; i->if_index != 0; ++i) interfaces += std::string(i->if_name) + ",";
      if_freenameindex(list);
    }
    return interfaces + "|" + fileText("/etc/resolv.conf") + "|" + fileText("/etc/hosts");
  });
  EXPECT_EQ(seen, "lo,|nameserver 127.0.0.1\n|127.0.0.1 localhost alice.example.net\n");
  // The mounts stay inside the child.
  EXPECT_NE(fileText("/etc/hosts"), files.hosts);
}

}  // namespace
}  // namespace oxel::testing
