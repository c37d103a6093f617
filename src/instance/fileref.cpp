/*
 * Converts CID links and file records to JSON and back. The record writer builds both of its CIDs
 * with the link writer, so the shape of a link is set in one place. Both readers take the fields
 * in a fixed order and return the first error they meet.
 */
#include "instance/fileref.h"

namespace oxel {
namespace {

Json stringList(const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const std::string& value : values) list.push_back(value);
  return list;
}

}  // namespace

Json toJson(const CidLink& link) {
  return Json{{"$link", link.link}};
}

Json toJson(const FileRef& record) {
  Json out = Json::object();
  out["$type"] = record.type;
  out["cid"] = toJson(record.cid);
  out["ipfsRoot"] = toJson(record.ipfsRoot);
  out["size"] = record.size;
  out["mimeType"] = record.mimeType;
  // An empty list leaves its key out instead of writing []: a record with no providers and one tag
  // gets six keys, not seven.
  if (!record.providers.empty()) out["providers"] = stringList(record.providers);
  if (!record.tags.empty()) out["tags"] = stringList(record.tags);
  return out;
}

Status decodeJson(const Json& value, CidLink& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  return fields->get("$link", out.link);
}

// After a failure `out` may hold the fields read before the bad one, so use it only on success.
Status decodeJson(const Json& value, FileRef& out, std::string path) {
  auto fields = JsonFields::of(value, std::move(path));
  if (!fields) return fail(fields.error());
  const JsonFields& f = *fields;
  if (Status s = f.get("$type", out.type); !s) return s;
  if (Status s = f.getRecord("cid", out.cid); !s) return s;
  if (Status s = f.getRecord("ipfsRoot", out.ipfsRoot); !s) return s;
  if (Status s = f.get("size", out.size); !s) return s;
  if (Status s = f.get("mimeType", out.mimeType); !s) return s;
  if (Status s = f.get("providers", out.providers); !s) return s;
  return f.get("tags", out.tags);
}

}  // namespace oxel
