#pragma once

#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/manifest.h"
#include "instance/recorded_content.h"

namespace oxel {

class InstanceCaller;

// The items of a dry run in order; nothing after the last. An item of
// number 0 is a file named on the command line, any other a manifest's
// entry.
using DryRunItems = std::function<std::optional<ManifestItem>()>;

struct DryRunSettings {
  int jobs = 1;
  // Items an earlier run recorded are left out as a real batch would leave
  // them.
  const RecordedContent* recorded = nullptr;
  const Context& reading;  // the context the items are read with
};

// An upload that sends nothing: logs in and mints one upload token to prove
// the settings, then opens, measures, hashes and types the file of every
// item exactly as an upload would (up to `jobs` files at once), prints one
// line {"file", "cid", "size", "mimeType", "tags"} for each file in order,
// and reports every problem and every warning the real run would, with its
// entry. Settings that fail leave standard output empty, as any failed
// upload does; the files' problems are still told.
Status runDryRun(const CommandEnv& env, InstanceCaller& caller, const DryRunSettings& settings,
                 const DryRunItems& items);

}  // namespace oxel
