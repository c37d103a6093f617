/*
 * Translates the instance's requests and answers between structs and JSON, and turns an upload's
 * answer into a file record. The decoders share one pattern: open the value as a set of fields,
 * read them in turn and return the first error. A nested record is read with getRecord and written
 * with the toJson of its own type.
 */
#include "instance/instance.h"

namespace oxel {

Status decodeJson(const Json& value, UploadedBlob& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  if (Status s = fields->getRecord("ref", out.ref); !s) return s;
  if (Status s = fields->get("mimeType", out.mimeType); !s) return s;
  return fields->get("size", out.size);
}

Status decodeJson(const Json& value, UploadResponse& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  if (Status s = fields->getRecord("blob", out.blob); !s) return s;
  return fields->getRecord("ipfsRoot", out.ipfsRoot);
}

Status decodeJson(const Json& value, PinProgress& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  if (Status s = fields->get("bytesFetched", out.bytesFetched); !s) return s;
  return fields->get("size", out.size);
}

Status decodeJson(const Json& value, PinResponse& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  const JsonFields& f = *fields;
  if (Status s = f.get("state", out.state); !s) return s;
  if (Status s = f.getRecord("ipfsRoot", out.ipfsRoot); !s) return s;
  if (Status s = f.get("attempts", out.attempts); !s) return s;
  if (Status s = f.get("nextAttemptIn", out.nextAttemptIn); !s) return s;
  if (Status s = f.get("lastError", out.lastError); !s) return s;
  return f.getRecord("progress", out.progress);
}

Status decodeJson(const Json& value, DeleteResponse& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  return fields->get("contentDeleted", out.contentDeleted);
}

Json toJson(const PinRequest& request) {
  return Json{{"file", toJson(request.file)}};
}

Json toJson(const PinProgress& progress) {
  Json out = Json::object();
  out["bytesFetched"] = progress.bytesFetched;
  out["size"] = progress.size;
  return out;
}

// Zero counts and an empty error text are left out, so a reader of the output cannot tell them
// from absent ones. With attempts 3 and nothing else set, the result holds only state and
// attempts. Progress is tested for presence, not value, so a present progress of 0 bytes is still
// written, with both its members.
Json toJson(const PinResponse& response) {
  Json out = Json::object();
  out["state"] = response.state;
  if (response.ipfsRoot) out["ipfsRoot"] = toJson(*response.ipfsRoot);
  if (response.attempts != 0) out["attempts"] = response.attempts;
  if (response.nextAttemptIn != 0) out["nextAttemptIn"] = response.nextAttemptIn;
  if (!response.lastError.empty()) out["lastError"] = response.lastError;
  if (response.progress) out["progress"] = toJson(*response.progress);
  return out;
}

Json toJson(const DeleteRequest& request) {
  return Json{{"cid", request.cid}};
}

FileRef fileRefFromUpload(const UploadResponse& answer, std::string_view publicBase) {
  FileRef record{.type = std::string(kFileRecordType)};
  record.cid = answer.blob.ref;
  // The blob's CID goes in first as the fallback; the check below must stay after this line, since
  // it overwrites the value when the answer has a root.
  record.ipfsRoot = answer.blob.ref;
  record.size = answer.blob.size;
  record.mimeType = answer.blob.mimeType;
  // The list has exactly one entry, so toJson writes the providers key. Tags are not part of the
  // answer and stay empty here, which leaves their key out.
  record.providers = {std::string(publicBase)};
  if (answer.ipfsRoot) record.ipfsRoot = *answer.ipfsRoot;
  return record;
}

}  // namespace oxel
