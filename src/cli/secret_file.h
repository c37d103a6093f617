#pragma once

#include <string_view>

#include "base/reporter.h"

namespace oxel {

// Warns `reporter` when group or others may read the open file `fd`: the
// secret it holds is still good, but others on the machine can read it too.
// `file` names the file as the user set it, such as
// `OXEL_APP_PASSWORD_FILE "secret"`.
void warnIfExposed(int fd, std::string_view file, Reporter& reporter);

}  // namespace oxel
