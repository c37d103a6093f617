#pragma once

#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/config.h"
#include "cli/manifest.h"
#include "instance/recorded_content.h"

namespace oxel {

// An upload that sends nothing: opens, measures, hashes and types the file
// of every item exactly as an upload would (up to `jobs` files at once),
// logs in and mints one upload token to prove the settings, then prints one
// line {"file", "cid", "size", "mimeType", "tags"} for each file in order and
// reports every problem with its entry. Settings that fail leave standard
// output empty, as any failed upload does. Items an earlier run recorded (when
// `recorded` is given) are left out as a real batch would leave them. Item
// number 0 stands for a single upload's file.
Status runDryRun(const CommandEnv& env, const Config& config, const std::vector<ManifestItem>& items, int jobs,
                 const RecordedContent* recorded);

}  // namespace oxel
