/*
 * Judges a secret file by its open descriptor, not its path, and stays silent when the mode cannot
 * be read.
 */
#include "cli/secret_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace oxel {

void warnIfExposed(int fd, std::string_view file, Reporter& reporter) {
  struct stat info{};
  if (fstat(fd, &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  reporter.warning(
      fmt::format("{} is readable by group or others (mode {:04o}); chmod 600 it", file, info.st_mode & 07777));
}

}  // namespace oxel
