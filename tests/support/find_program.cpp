/*
 * Walks the directories of PATH from left to right and returns the first "directory/name" that
 * this process may execute, or nothing once the list runs out.
 */
#include "find_program.h"

#include <unistd.h>
#include <cstdlib>

namespace oxel::testing {

std::optional<std::string> findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Empty entries, as in "/bin::/usr/bin", are skipped.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace oxel::testing
