// Content sniffing of an untyped upload, both on bytes in memory and through
// detectMimeType on an open file without an extension. The input is the
// file's content.
//
// Beside not crashing: only the first 512 bytes count, the answer is always a
// media type, and reading the file for it leaves the file at its start.

#include <span>

#include "fuzz_support.h"
#include "instance/mime.h"
#include "instance/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxel;
  using fuzz::require;
  std::span<const unsigned char> bytes(data, size);
  std::string type = sniffContentType(bytes);
  require(type.find('/') != std::string::npos, "sniffing names a media type");
  require(type == sniffContentType(bytes.first(std::min(size, kSniffLength))), "only the first bytes count");

  fuzz::MemoryFile file(fuzz::asText(data, size));
  require(detectMimeType(file.fd(), "upload", "") == type, "an untyped file is sniffed");
  require(lseek(file.fd(), 0, SEEK_CUR) == 0, "sniffing rewinds the file");
  return 0;
}
