#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "cli/flags.h"

namespace oxel {

// The repeatable --tag flag: every occurrence adds one tag, kept verbatim and
// in command-line order, so a tag may hold commas or be empty.
class TagFlags : public FlagValue {
 public:
  Status set(std::string_view text) override;
  std::string text() const override;

  const std::vector<std::string>& tags() const { return tags_; }

 private:
  std::vector<std::string> tags_;
};

// --jobs: how many batch entries are in flight at once. Its default comes
// from OXEL_JOBS, else 1; whether the command line gave it is remembered,
// since only a batch takes it there.
class JobsFlag : public FlagValue {
 public:
  explicit JobsFlag(const Environment& environment);
  Status set(std::string_view text) override;
  std::string text() const override { return text_; }

  bool given() const { return given_; }
  // The number, or an error naming where a bad value came from.
  Result<int> jobs() const;

 private:
  std::string text_;
  bool given_ = false;
};

}  // namespace oxel
