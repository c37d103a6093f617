#pragma once

#include <string>
#include <string_view>

namespace oxel {

// The words a newcomer reads: `oxel --help`, and each command's guide, which
// its `-h` prints after the flags.
extern const std::string_view kUsage;
std::string uploadGuide();
std::string pinGuide();
std::string deleteGuide();
std::string initGuide();
std::string cidGuide();

}  // namespace oxel
