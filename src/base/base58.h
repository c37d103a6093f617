#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oxel {

// base58btc in the Bitcoin alphabet, without a multibase prefix. Each leading
// zero byte is written as "1", so the length of the input survives a round trip.
std::string base58Encode(std::span<const std::uint8_t> bytes);

// The inverse of base58Encode. A character outside the alphabet is an error
// that names its offset.
Result<std::vector<std::uint8_t>> base58Decode(std::string_view text);

}  // namespace oxel
