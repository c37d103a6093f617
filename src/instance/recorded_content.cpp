/*
 * Turns a stream of JSON file references into two lookup sets, one by CID and size and one by size
 * alone.
 */
#include "instance/recorded_content.h"

#include <algorithm>

#include <fmt/format.h>

#include "instance/fileref.h"

namespace oxel {

Result<RecordedContent> RecordedContent::read(JsonReader& records, std::string_view publicBase) {
  RecordedContent recorded;
  for (int number = 1;; ++number) {
    auto value = records.next();
    // Input without a single record ends here too, giving an empty result rather than an error.
    if (!value && hasKind(value.error(), kEndOfInput)) return recorded;
    const std::string where = fmt::format("record {} (line {})", number, records.valueLine());
    if (!value && hasKind(value.error(), kEndInsideValue)) {
      recorded.cutShortAt_ = records.valueLine();
      return recorded;
    }
    if (!value) return fail(wrap(where, value.error()));
    FileRef record;
    if (Status decoded = decodeJson(*value, record); !decoded) return fail(wrap(where, decoded.error()));
    if (record.cid.link.empty()) {
      return fail(fmt::format("{}: not a file reference: it has no \"cid\" (records are what upload prints)", where));
    }
    // Checked last, so a malformed record fails the read even when it names other providers.
    if (std::ranges::find(record.providers, publicBase) == record.providers.end()) continue;
    recorded.held_.emplace(record.cid.link, record.size);
    // Filled together with held_, so a size missing here rules out holds().
    recorded.sizes_.insert(record.size);
  }
}

}  // namespace oxel
