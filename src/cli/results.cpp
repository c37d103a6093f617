/*
 * Turns the outcomes of a run's entries into what a command prints and logs, and keeps count of
 * them. Each outcome comes in through `take`, which gives a failure back so that the run can end
 * with it, or through `takeAndGoOn`, which reports the failure and lets the run continue.
 * `summarize` belongs after the last outcome, because it derives the entries not started from the
 * tally. `withEntryHint` then reads that same tally to say where a stopped run ended. Nothing here
 * locks: used as the runner's sink, the writer is called under the run's mutex, one outcome at a
 * time.
 */
#include "cli/results.h"

#include <unistd.h>

#include <cmath>

#include <fmt/format.h>

#include "base/io.h"
#include "base/quote.h"
#include "cli/hints.h"
#include "cli/report.h"
#include "net/xrpc_error.h"
#include "term/progress.h"

namespace oxel {
namespace {

// An error as a JSON line shows it: the XRPC error's name and message where
// a server named one, else the whole text; and the hint, if any.
Json errorJson(const Error& error) {
  Json out = Json::object();
  if (const XrpcError* answer = findDetail<XrpcError>(error); answer != nullptr && !answer->name.empty()) {
    out["name"] = answer->name;
    out["message"] = answer->message;
  } else {
    out["message"] = error.text();
  }
  if (const std::string& hint = findHint(error); !hint.empty()) out["hint"] = hint;
  return out;
}

// "1 record", "2 records", "2 statuses".
std::string counted(int count, std::string_view noun) {
  // Zero takes the plural too, so a failure at the first entry reads "0 records printed before
  // it".
  if (count == 1) return fmt::format("1 {}", noun);
  return fmt::format("{} {}{}", count, noun, noun.ends_with('s') ? "es" : "s");
}

// Needs `from` <= `to`. The caller passes failed + 1 and the total, and only when failed < total:
// a failure at 4 of 5 gives "entry 5", at 3 of 5 "entries 4 to 5".
std::string entriesText(int from, int to) {
  if (from == to) return fmt::format("entry {}", from);
  return fmt::format("entries {} to {}", from, to);
}

// Accepts a plain string or an object holding one under "$link", the form a CID link has in
// atproto JSON. A value that is no object, a missing key or a member of another type gives an
// empty string, so callers need no checks of their own.
std::string textMember(const Json& value, std::string_view key) {
  if (!value.is_object() || !value.contains(key)) return {};
  const Json& member = value[std::string(key)];
  if (member.is_string()) return member.get<std::string>();
  if (member.is_object() && member.contains("$link") && member["$link"].is_string()) {
    return member["$link"].get<std::string>();
  }
  return {};
}

// What the log says of an entry: its size, its content's CID (unless that
// is the entry's own item) and any state the result reports.
EntryNotice entryNotice(const EntryOutcome& outcome) {
  EntryNotice notice{.number = outcome.number, .item = outcome.item, .elapsed = outcome.elapsed};
  if (!outcome.result) {
    notice.state = EntryState::Failed;
    notice.failure = explainError(outcome.result.error());
    return notice;
  }
  // There are two layers here: the Result, known to be good by now, and the optional inside it,
  // which is empty for an entry the job left out.
  const std::optional<Json>& result = *outcome.result;
  if (!result) {
    notice.state = EntryState::Skipped;
    return notice;
  }
  if (result->is_object() && result->contains("size") && (*result)["size"].is_number_integer()) {
    notice.size = (*result)["size"].get<std::int64_t>();
  }
  if (std::string cid = textMember(*result, "cid"); cid != outcome.item) notice.cid = std::move(cid);
  notice.status = textMember(*result, "state");
  return notice;
}

}  // namespace

// The clock is read on construction, so the elapsed time in the summary includes whatever happens
// between making the writer and the first outcome. `line` may be null, and each use of it checks
// for that.
ResultWriter::ResultWriter(const CommandEnv& env, ResultStyle style, BatchProgressDisplay* line)
    : env_(env),
      style_(std::move(style)),
      line_(line),
      stdoutIsTerminal_(isatty(fileno(env.out)) == 1),
      started_(env.clock.now()) {}

// Takes the progress line away first when results go to a terminal, where both would share a row.
// With `bestEffort` the write is still tried, but its failure is dropped and the caller sees
// success.
Status ResultWriter::write(const std::string& text) {
  if (line_ != nullptr && stdoutIsTerminal_) line_->erase();
  Status written = writeAll(env_.context, env_.out, text);
  if (style_.bestEffort) return {};
  return written;
}

// Counts the failure even in text mode, where nothing is written here. An entry the source could
// not read has no item, so its line holds the error alone.
Status ResultWriter::writeFailure(const EntryOutcome& outcome) {
  ++tally_.failed;
  if (!style_.json) return {};
  Json line = Json::object();
  if (!outcome.item.empty()) line[std::string(style_.itemKey)] = outcome.item;
  line["error"] = errorJson(outcome.result.error());
  return write(encodeJson(line, JsonLayout::Line) + "\n");
}

// The reporter hears of the entry whether or not its result could be written. The progress line
// advances only on success, which leaves out a failed entry, since `takeResult` returns its error.
Status ResultWriter::take(const EntryOutcome& outcome) {
  Status written = takeResult(outcome);
  env_.reporter.entryFinished(entryNotice(outcome));
  if (written && line_ != nullptr) line_->fileDone();
  return written;
}

Status ResultWriter::takeResult(const EntryOutcome& outcome) {
  if (!outcome.result) {
    // Only this path records the failed entry, so after failures passed over by `takeAndGoOn` the
    // tally names none and `withEntryHint` leaves the error alone.
    tally_.failedEntry = outcome.number;
    tally_.failedItem = outcome.item;
    if (line_ != nullptr) line_->erase();
    // If the JSON line cannot be written, that error replaces the entry's own as the reason the
    // run ends.
    if (Status written = writeFailure(outcome); !written) return written;
    return fail(outcome.result.error());
  }
  const std::optional<Json>& result = *outcome.result;
  if (!result) {
    ++tally_.skipped;
    if (!style_.json) return {};
    Json line{{std::string(style_.itemKey), outcome.item}, {"skipped", "already recorded for this instance"}};
    return write(encodeJson(line, JsonLayout::Line) + "\n");
  }
  // Counted before the write: an entry whose result cannot be printed has still done its work.
  ++tally_.done;
  if (result->is_object() && result->contains("size") && (*result)["size"].is_number_integer()) {
    tally_.bytes += (*result)["size"].get<std::int64_t>();
  }
  if (!style_.json) return write(style_.text(outcome.item, *result));
  Json line{{std::string(style_.itemKey), outcome.item}};
  // With an empty `resultKey`, the item "a.txt" under "file" and the result {"size": 5} give
  // {"file": "a.txt", "size": 5}. A result member with the same name as `itemKey` would replace
  // the item.
  if (style_.resultKey.empty() && result->is_object()) {
    for (const auto& [key, value] : result->items()) line[key] = value;
  } else {
    line[std::string(style_.resultKey)] = *result;
  }
  return write(encodeJson(line, JsonLayout::Line) + "\n");
}

Status ResultWriter::takeAndGoOn(const EntryOutcome& outcome) {
  // An interrupt goes through `take` as successes and skips do, so its error comes back and ends
  // the run.
  if (outcome.result || hasKind(outcome.result.error(), kCanceled)) return take(outcome);
  if (Status written = writeFailure(outcome); !written) return written;
  // Like any diagnostic: one that cannot be written changes nothing about the run.
  static_cast<void>(writeAll(env_.context, env_.err, errorLine(explainError(outcome.result.error()))));
  env_.reporter.entryFinished(entryNotice(outcome));
  return {};
}

Status ResultWriter::summarize(std::optional<int> total, int retries) {
  const Clock::TimePoint now = env_.clock.now();
  std::optional<int> notStarted;
  // With a total of 10 and a tally of 6 done, 1 skipped and 1 failed, 2 were not started. Without
  // a total the number stays unset and the JSON summary omits it.
  if (total) notStarted = *total - tally_.done - tally_.skipped - tally_.failed;
  env_.reporter.runFinished({.done = tally_.done,
                             .skipped = tally_.skipped,
                             .failed = tally_.failed,
                             .notStarted = notStarted,
                             .bytes = tally_.bytes,
                             .elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_),
                             .retries = retries});
  if (!style_.json) return {};
  const double seconds = std::chrono::duration<double>(now - started_).count();
  Json summary{{"done", tally_.done}, {"skipped", tally_.skipped}, {"failed", tally_.failed}};
  if (notStarted) summary["notStarted"] = *notStarted;
  summary["bytes"] = tally_.bytes;
  // Rounds to whole milliseconds: 1.23456 becomes 1235 after scaling and is written as 1.235.
  summary["seconds"] = std::round(seconds * 1000) / 1000;
  summary["retries"] = retries;
  // Bypasses `write`, so a summary that cannot be written is an error even with `bestEffort`.
  return writeAll(env_.context, env_.out, encodeJson(Json{{"summary", summary}}, JsonLayout::Line) + "\n");
}

Error withEntryHint(Error error, const RunTally& tally, std::optional<int> total, std::string_view printedNoun,
                    std::string_view completion) {
  if (!tally.failedEntry || hasKind(error, kCanceled)) return error;
  const int failed = *tally.failedEntry;
  // The first entry of a run that may have had no other: nothing to tell.
  if (failed == 1 && total.value_or(1) == 1) return error;
  // Entry 3 of 5 with item a.txt, after two done, gives "entry 3 of 5 (a.txt) failed; 2 records
  // printed before it", and further down "; entries 4 to 5 not started". A failure at the last
  // entry gets no such ending.
  std::string line =
      fmt::format("entry {}{}{} failed; {} printed before it", failed, total ? fmt::format(" of {}", *total) : "",
                  tally.failedItem.empty() ? "" : fmt::format(" ({})", escapeControls(tally.failedItem)),
                  counted(tally.done, printedNoun));
  if (tally.skipped > 0) {
    line += fmt::format(", {} {} left out as recorded", tally.skipped, tally.skipped == 1 ? "entry" : "entries");
  }
  if (!total) {
    line += "; the entries after it were not started";
  } else if (failed < *total) {
    line += fmt::format("; {} not started", entriesText(failed + 1, *total));
  }
  std::string hint = findHint(error);
  hint += (hint.empty() ? "" : "\n") + line;
  if (!completion.empty()) hint += fmt::format("\ncomplete the run with: {}", completion);
  // Kept beside the cause, whose own hint it repeats first.
  std::string text = error.text();
  // The text and the hint were both copied out above, because `error` is moved away here to become
  // the cause.
  Error hinted(std::move(text), std::move(error));
  hinted.setHint(std::move(hint));
  return hinted;
}

}  // namespace oxel
