#include "instance/mime.h"

#include <unistd.h>
#include <array>
#include <cerrno>
#include <fstream>

#include "base/ascii.h"
#include "instance/sniff.h"

namespace oxel {
namespace {

struct BuiltinType {
  std::string_view extension;
  std::string_view type;
};

// Types for common extensions, so that uploads get the same Content-Type on
// every host whatever MIME databases it has.
constexpr BuiltinType kBuiltinTypes[] = {
    {".gz", "application/gzip"},
    {".json", "application/json"},
    {".doc", "application/msword"},
    {".bin", "application/octet-stream"},
    {".com", "application/octet-stream"},
    {".exe", "application/octet-stream"},
    {".pdf", "application/pdf"},
    {".ai", "application/postscript"},
    {".eps", "application/postscript"},
    {".ps", "application/postscript"},
    {".rdf", "application/rdf+xml"},
    {".rtf", "application/rtf"},
    {".apk", "application/vnd.android.package-archive"},
    {".xls", "application/vnd.ms-excel"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".wasm", "application/wasm"},
    {".xht", "application/xhtml+xml"},
    {".xhtml", "application/xhtml+xml"},
    {".zip", "application/zip"},
    {".flac", "audio/flac"},
    {".m4a", "audio/mp4"},
    {".mp3", "audio/mpeg"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".wav", "audio/wav"},
    {".webm", "audio/webm"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".gif", "image/gif"},
    {".jfif", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".pjp", "image/jpeg"},
    {".pjpeg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ico", "image/vnd.microsoft.icon"},
    {".webp", "image/webp"},
    {".xbm", "image/x-xbitmap"},
    {".eml", "message/rfc822"},
    {".ics", "text/calendar"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".ehtml", "text/html"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".shtml", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".text", "text/plain"},
    {".txt", "text/plain"},
    {".vtt", "text/vtt"},
    {".xbl", "text/xml"},
    {".xml", "text/xml"},
    {".xsl", "text/xml"},
    {".mp4", "video/mp4"},
    {".ogv", "video/ogg"},
};

// Searched in this order; the first that opens is the only one read.
constexpr std::string_view kGlobs2Files[] = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"};
// Read only when no globs2 file opens; all of them, in this order.
constexpr std::string_view kMimeTypesFiles[] = {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                                                "/etc/httpd/conf/mime.types"};

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

// A database may list a type with parameters; upload sends the bare type.
std::string_view withoutParameters(std::string_view type) {
  return trimSpace(type.substr(0, type.find(';')));
}

// The next field of `line` up to `separator`, consuming it and the separator.
std::string_view takeField(std::string_view& line, char separator) {
  std::size_t end = line.find(separator);
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  return field;
}

// A globs2 line reads "weight:type:glob", possibly followed by ":flags".
// Only globs naming a plain extension ("*.ext") can be used for a lookup by
// extension; the rest (names, patterns) are left out.
void addGlobs2Line(ExtensionTable& table, std::string_view line) {
  if (line.empty() || line.front() == '#') return;
  takeField(line, ':');
  std::string_view type = withoutParameters(takeField(line, ':'));
  std::string_view glob = takeField(line, ':');
  if (type.empty() || !glob.starts_with("*.")) return;
  std::string_view extension = glob.substr(1);
  if (extension.size() < 2 || extension.find_first_of("?*[") != std::string_view::npos) return;
  table.try_emplace(std::string(extension), type);
}

bool readGlobs2(ExtensionTable& table, std::string_view path) {
  std::ifstream file{std::string(path)};
  if (!file.is_open()) return false;
  for (std::string line; std::getline(file, line);) addGlobs2Line(table, line);
  return true;
}

// A mime.types line holds a type and then its extensions without the dot,
// separated by white space; "#" starts a comment.
void addMimeTypesLine(ExtensionTable& table, std::string_view line) {
  line = line.substr(0, line.find('#'));
  std::size_t typeStart = line.find_first_not_of(kWhitespace);
  if (typeStart == std::string_view::npos) return;
  line.remove_prefix(typeStart);
  std::size_t typeEnd = std::min(line.find_first_of(kWhitespace), line.size());
  std::string_view type = withoutParameters(line.substr(0, typeEnd));
  line.remove_prefix(typeEnd);
  if (type.empty()) return;
  for (std::size_t start = line.find_first_not_of(kWhitespace); start != std::string_view::npos;
       start = line.find_first_not_of(kWhitespace, start)) {
    std::size_t end = std::min(line.find_first_of(kWhitespace, start), line.size());
    table.insert_or_assign("." + std::string(line.substr(start, end - start)), std::string(type));
    start = end;
  }
}

void readMimeTypes(ExtensionTable& table, std::string_view path) {
  std::ifstream file{std::string(path)};
  for (std::string line; std::getline(file, line);) addMimeTypesLine(table, line);
}

// Built at the first lookup rather than at start-up, so that commands which
// never look up an extension never read the databases.
const ExtensionTable& hostExtensionTable() {
  static const ExtensionTable kTable = loadExtensionTable(kGlobs2Files, kMimeTypesFiles);
  return kTable;
}

// Reads what it can of the first kSniffLength bytes; a read error only ends
// the reading. The rewind is not checked: a file that cannot seek has already
// failed to be measured before its type is asked for.
std::string sniffFile(int fd) {
  std::array<unsigned char, kSniffLength> buffer{};
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return sniffContentType(std::span(buffer.data(), filled));
}

}  // namespace

std::string_view extensionOf(std::string_view name) {
  std::size_t at = name.find_last_of("./");
  if (at == std::string_view::npos || name[at] == '/') return {};
  return name.substr(at);
}

ExtensionTable loadExtensionTable(std::span<const std::string_view> globs2Files,
                                  std::span<const std::string_view> mimeTypesFiles) {
  ExtensionTable table;
  for (const BuiltinType& builtin : kBuiltinTypes) table.emplace(builtin.extension, builtin.type);
  for (std::string_view path : globs2Files) {
    if (readGlobs2(table, path)) return table;
  }
  for (std::string_view path : mimeTypesFiles) readMimeTypes(table, path);
  return table;
}

std::optional<std::string> typeByExtension(const ExtensionTable& table, std::string_view extension) {
  if (auto it = table.find(extension); it != table.end()) return it->second;
  if (auto it = table.find(toLowerAscii(extension)); it != table.end()) return it->second;
  return std::nullopt;
}

std::string detectMimeType(int fd, std::string_view name, std::string_view override) {
  if (!override.empty()) return std::string(override);
  std::string_view extension = extensionOf(name);
  if (!extension.empty()) {
    if (std::optional<std::string> type = typeByExtension(hostExtensionTable(), extension)) return *type;
  }
  return sniffFile(fd);
}

}  // namespace oxel
