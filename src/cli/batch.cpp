#include "cli/batch.h"

#include <optional>

#include <fmt/format.h>

#include "atproto/session.h"
#include "base/io.h"
#include "cli/file_upload.h"
#include "instance/instance.h"

namespace oxel {
namespace {

// The next entry; nothing once the manifest has ended cleanly.
Result<std::optional<BatchEntry>> readEntry(JsonReader& manifest, int number) {
  auto value = manifest.next();
  if (!value && hasCode(value.error(), ErrorCode::Eof)) return std::nullopt;
  const std::string prefix = fmt::format("upload: reading batch entry {}", number);
  if (!value) return fail(wrap(prefix, value.error()));
  BatchEntry entry;
  if (Status decoded = decodeJson(*value, entry); !decoded) return fail(wrap(prefix, decoded.error()));
  return entry;
}

}  // namespace

Status decodeJson(const Json& value, BatchEntry& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  if (Status s = fields->get("file", out.file); !s) return s;
  if (Status s = fields->get("mimeType", out.mimeType); !s) return s;
  return fields->get("tags", out.tags);
}

Status runUploadBatch(const CommandEnv& env, int manifestFd, const Config& config, const ProgressStyle& progress) {
  // One login for the whole batch, before any entry is read: a PDS limits logins far more tightly than tokens.
  auto session = login(env.context, env.directory, config.user, config.password, env.err, config.network);
  if (!session) return fail(session.error());
  JsonReader manifest(env.context, manifestFd, kMaxInputValue);
  JsonWriter records(env.out, JsonLayout::Line);
  for (int number = 1;; ++number) {
    auto entry = readEntry(manifest, number);
    if (!entry) return fail(entry.error());
    if (!entry->has_value()) return {};
    const BatchEntry& current = **entry;
    if (current.file.empty()) return fail(fmt::format("upload: batch entry {} names no file", number));
    auto record = uploadBatchEntry(env.context, **session, env.err, config, current, number, progress);
    if (!record) return fail(wrap(fmt::format("upload: {}", current.file), record.error()));
    if (Status written = records.write(toJson(*record)); !written) return written;
  }
}

Result<FileRef> uploadBatchEntry(const Context& context, PdsSession& session, std::FILE* err, const Config& config,
                                 const BatchEntry& entry, int number, const ProgressStyle& progress) {
  auto file = openUploadFile(entry.file);
  if (!file) return fail(file.error());
  UploadSettings settings{config, entry.mimeType, entry.tags, err, progress, number};
  return uploadWithRetries(context, session, file->get(), entry.file, settings, fmt::format("upload: {}", entry.file));
}

}  // namespace oxel
