/*
 * Converts file references to and from JSON and builds one from an upload's answer. Encoding and
 * decoding use the same keys, so a key changed on one side must change on the other. Decoding goes
 * field by field and returns the first error, which can leave the output partly filled; callers
 * should use it only after success.
 */
#include "fileref.h"

#include "instance.h"
#include "io.h"

namespace oxel {
namespace {

Json stringList(const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const std::string& value : values) list.push_back(value);
  return list;
}

constexpr std::string_view kNoIpfsRootWarning =
    "oxel: warning: instance hasn't resolved an ipfsRoot for this upload yet (async indexing); using the blob cid "
    "\u2014 re-check with getFile before pinning this reference elsewhere\n";

}  // namespace

Json toJson(const cidLink& link) { return Json{{"$link", link.Link}}; }

Json toJson(const fileRef& record) {
  Json out = Json::object();
  out["$type"] = record.Type;
  out["cid"] = toJson(record.CID);
  out["ipfsRoot"] = toJson(record.IPFSRoot);
  out["size"] = record.Size;
  out["mimeType"] = record.MimeType;
  // Tested before the key is touched, since an empty list must leave no "providers" key rather
  // than an empty array.
  if (!record.Providers.empty()) out["providers"] = stringList(record.Providers);
  if (!record.Tags.empty()) out["tags"] = stringList(record.Tags);
  return out;
}

Status decodeJson(const Json& value, cidLink& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  return fields->get("$link", out.Link);
}

Status decodeJson(const Json& value, fileRef& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  const JsonFields& f = *fields;
  if (Status s = f.get("$type", out.Type); !s) return s;
  if (Status s = f.getRecord("cid", out.CID); !s) return s;
  if (Status s = f.getRecord("ipfsRoot", out.IPFSRoot); !s) return s;
  if (Status s = f.get("size", out.Size); !s) return s;
  if (Status s = f.get("mimeType", out.MimeType); !s) return s;
  if (Status s = f.get("providers", out.Providers); !s) return s;
  return f.get("tags", out.Tags);
}

fileRef fileRefFromUpload(const uploadResponse& answer, std::string_view publicBase, std::FILE* err) {
  // Tags stay empty here, so toJson writes no "tags" unless the caller fills them in afterwards.
  fileRef record{.Type = std::string(kFileRecordType)};
  record.CID = answer.Blob.Ref;
  // Provisional: replaced below when the answer carries a root, so "ipfsRoot" equal to "cid" can
  // mean that the root was still pending.
  record.IPFSRoot = answer.Blob.Ref;
  record.Size = answer.Blob.Size;
  record.MimeType = answer.Blob.MimeType;
  // The instance that took the upload is the sole provider listed at this point.
  record.Providers = {std::string(publicBase)};
  if (answer.IPFSRoot) {
    record.IPFSRoot = *answer.IPFSRoot;
  } else {
    // A warning that cannot be written changes nothing about the upload.
    (void)writeAll(err, kNoIpfsRootWarning);
  }
  return record;
}

}  // namespace oxel
