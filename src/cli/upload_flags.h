#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace oxel
