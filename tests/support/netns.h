#pragma once

#include <functional>
#include <string>

namespace oxel::testing {

// The files that stand in for /etc/resolv.conf and /etc/hosts inside the
// private network.
struct PrivateNetworkFiles {
  std::string resolvConf = "nameserver 127.0.0.1\n";
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
};

// Empty when private network and mount namespaces can be made here (root,
// unshare permitted); otherwise why not, for the skip message.
std::string privateNetworkUnavailable();

// Runs `body` in a forked child process that has a network namespace of its
// own (only loopback, up) and a mount namespace in which the two files are
// bind-mounted over /etc/resolv.conf and /etc/hosts. Nothing the body does can
// reach any other network. It must start every server it needs itself (port
// 53 and 443 are free for it there) and reports back through the text it
// returns; set-up failures come back as text beginning "netns: ".
// GoogleTest assertions inside the body are lost: return data, assert outside.
std::string runInPrivateNetwork(const PrivateNetworkFiles& files, const std::function<std::string()>& body);

}  // namespace oxel::testing

// Skips the current test, with the reason, where private networks cannot be had.
#define OXEL_REQUIRE_PRIVATE_NETWORK()                                                  \
  do {                                                                                  \
    if (std::string why = ::oxel::testing::privateNetworkUnavailable(); !why.empty()) { \
      GTEST_SKIP() << "needs a private network namespace (root and unshare): " << why;  \
    }                                                                                   \
  } while (false)
