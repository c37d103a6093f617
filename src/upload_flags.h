#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "flags.h"

namespace oxel {

// The repeatable --tag flag: every occurrence adds one tag, kept verbatim and
// in command-line order, so a tag may hold commas or be empty.
class tagFlags : public FlagValue {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override;

  const std::vector<std::string>& tags() const { return tags_; }

 private:
  std::vector<std::string> tags_;
};

}  // namespace oxel
