#include "cli/upload_flags.h"

namespace oxel {

Status TagFlags::set(std::string_view text) {
  tags_.emplace_back(text);
  return {};
}

std::string TagFlags::text() const {
  std::string joined;
  for (const std::string& tag : tags_) {
    if (&tag != &tags_.front()) joined += ',';
    joined += tag;
  }
  return joined;
}

}  // namespace oxel
