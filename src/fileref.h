#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json.h"

namespace oxel {

// The record type that every reference written or sent by this program has.
inline constexpr std::string_view kFileRecordType = "dev.oxel.file";

// A CID in its text form, carried as an opaque string: {"$link": "..."}.
struct cidLink {
  std::string Link{};
};

// The portable description of one file an instance holds. Members are
// written in this order; nothing here checks what they hold.
struct fileRef {
  std::string Type{};
  cidLink CID{};
  cidLink IPFSRoot{};
  std::int64_t Size = 0;
  std::string MimeType{};
  std::vector<std::string> Providers{};  // written only when not empty
  std::vector<std::string> Tags{};       // written only when not empty
};

Json toJson(const cidLink& link);
Json toJson(const fileRef& record);
Status decodeJson(const Json& value, cidLink& out, std::string path = {});
Status decodeJson(const Json& value, fileRef& out, std::string path = {});

struct uploadResponse;

// The record of a file the instance has just stored, from its answer and the
// instance's public base URL. While the instance has not worked out the
// file's IPFS root, the blob's CID stands in for it and a warning goes to
// `err`, before the record is written anywhere.
fileRef fileRefFromUpload(const uploadResponse& answer, std::string_view publicBase, std::FILE* err);

}  // namespace oxel
