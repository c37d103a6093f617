// How an upload's Content-Type is found from its name: the extension of a
// path, and the lookup in a table built from the host's MIME databases. The
// input's first line is the path; the rest is read as a database, once in the
// globs2 format and once in the mime.types format.
//
// Beside not crashing: an extension is a dotted tail of the name's last path
// element; every table entry maps a dotted extension to a bare media type;
// and a lookup that finds nothing as written finds the lower-case form.

#include <array>

#include "base/ascii.h"
#include "fuzz_support.h"
#include "instance/mime.h"

namespace oxel::fuzz {
namespace {

void checkExtension(std::string_view name, std::string_view extension) {
  if (extension.empty()) return;
  require(extension.front() == '.' && name.ends_with(extension), "an extension is a dotted tail of the name");
  require(extension.find_first_of("/", 0) == std::string_view::npos, "an extension stays within the last element");
  require(extension.find('.', 1) == std::string_view::npos, "an extension starts at the last dot");
}

void checkTable(const ExtensionTable& table) {
  for (const auto& [extension, type] : table) {
    require(extension.size() >= 2 && extension.front() == '.', "a table key is a dotted extension");
    require(!type.empty() && type.find(';') == std::string::npos, "a table value is a media type without parameters");
  }
}

void checkLookup(const ExtensionTable& table, std::string_view extension) {
  std::optional<std::string> type = typeByExtension(table, extension);
  if (auto exact = table.find(extension); exact != table.end()) {
    require(type == exact->second, "an extension as written wins");
    return;
  }
  auto lower = table.find(toLowerAscii(extension));
  require(type == (lower == table.end() ? std::nullopt : std::optional(lower->second)),
          "otherwise the lower-case extension decides");
}

}  // namespace
}  // namespace oxel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxel;
  auto [name, database] = fuzz::splitFirstLine(fuzz::asText(data, size));
  std::string_view extension = extensionOf(name);
  fuzz::checkExtension(name, extension);

  fuzz::MemoryFile file(database);
  std::string path = file.path();
  std::array<std::string_view, 1> paths = {path};
  std::array<std::string_view, 1> missing = {"/nonexistent/mime/globs2"};
  for (const ExtensionTable& table : {loadExtensionTable(paths, {}), loadExtensionTable(missing, paths)}) {
    fuzz::checkTable(table);
    fuzz::checkLookup(table, extension);
  }
  return 0;
}
