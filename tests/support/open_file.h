#pragma once

#include <unistd.h>

#include <stdexcept>
#include <string>

#include "base/io.h"
#include "process.h"

namespace oxel::testing {

// A file in a TempDir of its own, open for reading.
struct OpenFile {
  TempDir dir;
  UniqueFd fd;
  // A non-zero `size` extends the file with a hole up to that size.
  explicit OpenFile(const std::string& content, off_t size = 0) {
    std::string path = dir.write("body.bin", content);
    if (size > 0 && truncate(path.c_str(), size) != 0) throw std::runtime_error("truncate failed");
    auto opened = openForReading(path);
    if (!opened) throw std::runtime_error(opened.error().text());
    fd = std::move(*opened);
  }
};

}  // namespace oxel::testing
