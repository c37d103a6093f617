#pragma once

#include <cstdio>
#include <string_view>

namespace oxel {

// Warns on `warnings` when group or others may read the open file `fd`: the
// secret it holds is still good, but others on the machine can read it too.
// `file` names the file as the user set it, such as
// `OXEL_APP_PASSWORD_FILE "secret"`.
void warnIfExposed(int fd, std::string_view file, std::FILE* warnings);

}  // namespace oxel
