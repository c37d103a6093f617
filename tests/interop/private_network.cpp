/*
 * Moves the process into new network and mount namespaces, covers the two resolver files with the
 * given ones and turns loopback on. The first step that fails ends the sequence with its name and
 * the errno text, and the steps before it are not undone.
 */
#include "private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"

namespace oxel::testing {
namespace {

// Reads errno, so call it straight after the failed system call.
std::unexpected<Error> systemError(const std::string& step) {
  return fail(step + ": " + errnoText(errno));
}

Status bringLoopbackUp() {
  // The socket carries no traffic; the interface ioctls just need one to work on.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return systemError("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return systemError("reading loopback flags");
  // The current flags are read first and added to, because SIOCSIFFLAGS replaces the whole set.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) return systemError("bringing loopback up");
  return {};
}

Status bindOver(const std::string& file, const char* target) {
  if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    return systemError(std::string("bind-mounting ") + target);
  }
  return {};
}

}  // namespace

Status enterPrivateNetwork(const std::string& resolvConfFile, const std::string& hostsFile) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return systemError("unshare");
  // Our bind mounts must not leak back into the mount namespace we came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return systemError("making / private");
  }
  if (auto status = bindOver(resolvConfFile, "/etc/resolv.conf"); !status) return status;
  if (auto status = bindOver(hostsFile, "/etc/hosts"); !status) return status;
  return bringLoopbackUp();
}

}  // namespace oxel::testing
