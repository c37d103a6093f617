#pragma once

#include <string>

#include "base/error.h"

namespace oxel::testing {

// Moves the calling process into a network namespace of its own, with only
// loopback (brought up), and a mount namespace in which /etc/resolv.conf and
// /etc/hosts are the given files. Must run before the process starts a
// thread: a multi-threaded process cannot change its mount namespace.
Status enterPrivateNetwork(const std::string& resolvConfFile, const std::string& hostsFile);

}  // namespace oxel::testing
