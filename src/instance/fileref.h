#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace oxel {

// The record type that every reference written or sent by this program has.
inline constexpr std::string_view kFileRecordType = "dev.oxel.file";

// A CID in its text form, carried as an opaque string: {"$link": "..."}.
struct CidLink {
  std::string link{};
};

// The portable description of one file an instance holds. Members are
// written in this order; nothing here checks what they hold.
struct FileRef {
  std::string type{};
  CidLink cid{};
  CidLink ipfsRoot{};
  std::int64_t size = 0;
  std::string mimeType{};
  std::vector<std::string> providers{};  // written only when not empty
  std::vector<std::string> tags{};       // written only when not empty
};

Json toJson(const CidLink& link);
Json toJson(const FileRef& record);
Status decodeJson(const Json& value, CidLink& out, std::string path = {});
Status decodeJson(const Json& value, FileRef& out, std::string path = {});

}  // namespace oxel
