/*
 * Maps the instance's upload, pin and delete messages to and from JSON. Nested values such as CIDs
 * and file references go through their own converters, so their format is defined in one place.
 * Each decoder stops at the first field that fails, leaving later fields of the output untouched.
 */
#include "instance.h"

namespace oxel {

Status decodeJson(const Json& value, uploadedBlob& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  // Read as a nested {"$link": ...} record, which fileRefFromUpload copies into the file
  // reference.
  if (Status s = fields->getRecord("ref", out.Ref); !s) return s;
  if (Status s = fields->get("mimeType", out.MimeType); !s) return s;
  return fields->get("size", out.Size);
}

Status decodeJson(const Json& value, uploadResponse& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  if (Status s = fields->getRecord("blob", out.Blob); !s) return s;
  // May end up unset after a successful decode; fileRefFromUpload tests for that and falls back to
  // the blob's CID.
  return fields->getRecord("ipfsRoot", out.IPFSRoot);
}

Status decodeJson(const Json& value, pinProgress& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  if (Status s = fields->get("bytesFetched", out.BytesFetched); !s) return s;
  return fields->get("size", out.Size);
}

Status decodeJson(const Json& value, pinResponse& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  const JsonFields& f = *fields;
  if (Status s = f.get("state", out.State); !s) return s;
  if (Status s = f.getRecord("ipfsRoot", out.IPFSRoot); !s) return s;
  if (Status s = f.get("attempts", out.Attempts); !s) return s;
  if (Status s = f.get("nextAttemptIn", out.NextAttemptIn); !s) return s;
  if (Status s = f.get("lastError", out.LastError); !s) return s;
  return f.getRecord("progress", out.Progress);
}

Status decodeJson(const Json& value, deleteResponse& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  return fields->get("contentDeleted", out.ContentDeleted);
}

Json toJson(const pinRequest& request) { return Json{{"file", toJson(request.File)}}; }

Json toJson(const pinProgress& progress) {
  Json out = Json::object();
  // Both numbers are written even at zero, unlike the counters of pinResponse, so a fetch that has
  // not begun still shows 0 bytes.
  out["bytesFetched"] = progress.BytesFetched;
  out["size"] = progress.Size;
  return out;
}

Json toJson(const pinResponse& response) {
  Json out = Json::object();
  out["state"] = response.State;
  if (response.IPFSRoot) out["ipfsRoot"] = toJson(*response.IPFSRoot);
  // Zero and empty values are dropped: with 2 attempts, no delay and no error, only "attempts"
  // joins "state", plus any root or progress. A reader can't tell a zero from an unset value.
  if (response.Attempts != 0) out["attempts"] = response.Attempts;
  if (response.NextAttemptIn != 0) out["nextAttemptIn"] = response.NextAttemptIn;
  if (!response.LastError.empty()) out["lastError"] = response.LastError;
  if (response.Progress) out["progress"] = toJson(*response.Progress);
  return out;
}

// The CID goes out as plain text here, not wrapped in a "$link" object as in file references.
Json toJson(const deleteRequest& request) { return Json{{"cid", request.CID}}; }

}  // namespace oxel
