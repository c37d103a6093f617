#pragma once

#include <string>

#include "base/error.h"

namespace oxel {

// The app password kept in a file, as container secrets are: the file's first
// line without its line ending. Errors name the variable and the path and
// never any of the file's contents.
Result<std::string> readPasswordFile(const std::string& path);

}  // namespace oxel
