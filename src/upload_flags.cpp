/*
 * Collects repeated flag values in a list and joins them with commas.
 */
#include "upload_flags.h"

namespace oxel {

Status tagFlags::Set(std::string_view text) {
  tags_.emplace_back(text);
  return {};
}

std::string tagFlags::String() const {
  std::string joined;
  for (const std::string& tag : tags_) {
    // Compares addresses, not text, so a tag equal to the first still gets its comma.
    if (&tag != &tags_.front()) joined += ',';
    joined += tag;
  }
  return joined;
}

}  // namespace oxel
