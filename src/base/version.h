#pragma once

#include <string_view>

namespace oxel {

// The release this program was built as ("0.2.4"), or "devel" for a build
// outside the project's own CMake set-up.
std::string_view oxelVersion();

}  // namespace oxel
