#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oxel {

// The Content-Type to send for an open file known by `name` (the path as the
// user gave it). A non-empty `override` is the answer exactly as given;
// otherwise the name's extension, when the known extensions hold it (the
// built-in table and the host's MIME databases, read at the first lookup);
// otherwise the first bytes of the file, after which the file is rewound to
// its start. Never fails.
std::string detectMimeType(int fd, std::string_view name, std::string_view override);

// The building blocks of detectMimeType, open to tests.

// Media types without parameters, by extension (".jpg") as written in their
// source.
using ExtensionTable = std::map<std::string, std::string, std::less<>>;

// The extension of a name: from its last "." to the end, the dot included,
// unless a "/" comes after that dot. Empty when there is none.
std::string_view extensionOf(std::string_view name);

// The built-in types, then the first of `globs2Files` that opens (adding only
// extensions not yet known) or, when none opens, every one of
// `mimeTypesFiles` in order (each entry replacing an earlier one).
ExtensionTable loadExtensionTable(std::span<const std::string_view> globs2Files,
                                  std::span<const std::string_view> mimeTypesFiles);

// The type for an extension as written, or failing that in lower case.
std::optional<std::string> typeByExtension(const ExtensionTable& table, std::string_view extension);

}  // namespace oxel
