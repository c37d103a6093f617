/*
 * Collects repeated tags and settles the job count: a command-line value is checked at once and
 * replaces the environment's text, which is parsed only when the count is asked for.
 */
#include "cli/upload_flags.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.h"
#include "cli/runner.h"

namespace oxel {

Status TagFlags::set(std::string_view text) {
  tags_.emplace_back(text);
  return {};
}

std::string TagFlags::text() const {
  std::string joined;
  for (const std::string& tag : tags_) {
    // Compares addresses, not text, so a tag equal to the first still gets its comma.
    if (&tag != &tags_.front()) joined += ',';
    joined += tag;
  }
  return joined;
}

namespace {

std::optional<int> parseJobs(std::string_view text) {
  int jobs = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), jobs);
  // Parsing stops quietly at the first non-digit, so the end check is what refuses "4x".
  if (error != std::errc() || end != text.data() + text.size() || jobs < 1 || jobs > kMaxJobs) return std::nullopt;
  return jobs;
}

std::string jobsRange() {
  return fmt::format("want a whole number from 1 to {}", kMaxJobs);
}

}  // namespace

JobsFlag::JobsFlag(const Environment& environment) : text_(environment.valueOr("OXEL_JOBS", "1")) {}

Status JobsFlag::set(std::string_view text) {
  if (!parseJobs(text)) return fail(jobsRange());
  text_ = text;
  given_ = true;
  return {};
}

Result<int> JobsFlag::jobs() const {
  if (std::optional<int> jobs = parseJobs(text_)) return *jobs;
  // set() stores only text that parses, so a bad value here came from the environment.
  return fail(fmt::format("OXEL_JOBS={}: {}", quote(text_), jobsRange()));
}

}  // namespace oxel
