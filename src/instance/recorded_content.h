#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/content_id.h"
#include "base/error.h"
#include "base/json.h"

namespace oxel {

// The content that file reference records say one instance holds: what a
// batch that completes an earlier run need not send again.
class RecordedContent {
 public:
  // Reads every record (any number, on lines of their own or indented) and
  // keeps the CID and size of those whose providers hold `publicBase`. A
  // value that is not a record — no "cid", as a manifest's entries have
  // none — fails the whole, naming its line. A last record cut short, as a
  // run stopped partway or a full disk leaves it, ends the reading there:
  // what came before it counts, and cutShortAt() names its line.
  static Result<RecordedContent> read(JsonReader& records, std::string_view publicBase);

  // The line on which a record cut short by the end of the input began.
  std::optional<std::uint64_t> cutShortAt() const { return cutShortAt_; }

  bool holds(const ContentId& content) const { return held_.contains({content.cid, content.size}); }
  // Whether any record has this size: a file of a size no record has cannot
  // be held, and need not be read to know it.
  bool holdsSize(std::int64_t size) const { return sizes_.contains(size); }

 private:
  std::set<std::pair<std::string, std::int64_t>> held_;
  std::set<std::int64_t> sizes_;
  std::optional<std::uint64_t> cutShortAt_;
};

}  // namespace oxel
