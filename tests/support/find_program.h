#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace oxel::testing {

// The full path of an executable found along PATH, as a shell would find it;
// nothing when it is not installed.
std::optional<std::string> findProgram(std::string_view name);

}  // namespace oxel::testing
