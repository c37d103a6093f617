/*
 * Turns a manifest of JSON values into a sequence of uploads over one session. The loop in
 * runUploadBatch takes one entry, has uploadBatchEntry open and send its file, and writes the
 * resulting record before it reads the next, so records come out in manifest order. Read and
 * upload errors carry the entry's number or file name.
 */
#include "batch.h"

#include <optional>

#include <fmt/format.h>

#include "instance.h"
#include "io.h"
#include "session.h"
#include "upload.h"

namespace oxel {
namespace {

// The next entry; nothing once the manifest has ended cleanly.
Result<std::optional<batchEntry>> readEntry(JsonReader& manifest, int number) {
  auto value = manifest.next();
  // Only an end between values finishes the batch; an end inside a value has another code and is
  // reported as an error below.
  if (!value && hasCode(value.error(), ErrorCode::Eof)) return std::nullopt;
  const std::string prefix = fmt::format("upload: reading batch entry {}", number);
  if (!value) return fail(wrap(prefix, value.error()));
  batchEntry entry;
  if (Status decoded = decodeJson(*value, entry); !decoded) return fail(wrap(prefix, decoded.error()));
  return entry;
}

}  // namespace

// Members are read in turn, so when a later one has the wrong type, `out` keeps those already set;
// readEntry drops such an entry.
Status decodeJson(const Json& value, batchEntry& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  if (Status s = fields->get("file", out.File); !s) return s;
  if (Status s = fields->get("mimeType", out.MimeType); !s) return s;
  return fields->get("tags", out.Tags);
}

Status runUploadBatch(const Context& context, IdentityDirectory& directory, int manifestFd, std::FILE* out,
                      const Config& config, std::FILE* err, const ProgressStyle& progress) {
  // One login for the whole batch, before any entry is read: a PDS limits logins far more tightly than tokens.
  auto session = login(context, directory, config.User, config.Password, err, config.Network);
  if (!session) return fail(session.error());
  JsonReader manifest(manifestFd);
  JsonWriter records(out, JsonLayout::Line);
  for (int number = 1;; ++number) {
    auto entry = readEntry(manifest, number);
    if (!entry) return fail(entry.error());
    if (!entry->has_value()) return {};
    const batchEntry& current = **entry;
    // A null or {} entry decodes without error and leaves File empty, so it is caught here, before
    // any attempt to open it.
    if (current.File.empty()) return fail(fmt::format("upload: batch entry {} names no file", number));
    auto record = uploadBatchEntry(context, **session, err, config, current, number, progress);
    if (!record) return fail(wrap(fmt::format("upload: {}", current.File), record.error()));
    // The upload is already done at this point, so a failed write ends the batch with that file
    // sent but its record not fully written.
    if (Status written = records.write(toJson(*record)); !written) return written;
  }
}

Result<fileRef> uploadBatchEntry(const Context& context, PdsSession& session, std::FILE* err, const Config& config,
                                 const batchEntry& entry, int number, const ProgressStyle& progress) {
  auto file = openUploadFile(entry.File);
  if (!file) return fail(file.error());
  UploadSettings settings{config, entry.MimeType, entry.Tags, err, progress, number};
  // `file` keeps ownership and lives until this call returns, so every retry works on the same
  // open file.
  return uploadWithRetries(context, session, file->get(), entry.File, settings, fmt::format("upload: {}", entry.File));
}

}  // namespace oxel
