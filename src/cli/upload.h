#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "cli/command.h"
#include "cli/config.h"
#include "cli/file_upload.h"
#include "instance/fileref.h"
#include "term/progress.h"

namespace oxel {

// oxel upload [--mime-type TYPE] [--tag TAG]... FILE, or oxel upload --batch
// FILE|-: sends files to the instance and prints a file reference for each.
Status cmdUpload(const CommandEnv& env, const std::vector<std::string>& args);

}  // namespace oxel
