#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace oxel {

// The most bytes of a resource that content sniffing looks at.
inline constexpr std::size_t kSniffLength = 512;

// The media type that the first bytes of a resource of undeclared type
// suggest, by the WHATWG MIME Sniffing rules for an unknown type (with fonts
// and WebAssembly added). Only the first kSniffLength bytes count. Never
// fails: data that matches no signature is "text/plain; charset=utf-8" when it
// holds no binary bytes, "application/octet-stream" otherwise.
std::string sniffContentType(std::span<const unsigned char> data);

}  // namespace oxel
