#pragma once

#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"

namespace oxel {

// The app password kept in a file, as container secrets are: the file's first
// line without its line ending. Errors name the variable and the path and
// never any of the file's contents. A file that group or others may read gets
// a warning to `reporter`, as a key file would: the password is good,
// but others on the machine can read it too. A FIFO still waiting for its
// writer, or any other read that waits, gives way to the context.
Result<std::string> readPasswordFile(const Context& context, const std::string& path, Reporter& reporter);

}  // namespace oxel
