#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "instance/fileref.h"

namespace oxel {

// The instance's methods, all of them named under this prefix.
inline constexpr std::string_view kInstanceMethodPrefix = "dev.oxel.";
inline constexpr std::string_view kUploadFile = "dev.oxel.repo.uploadFile";
inline constexpr std::string_view kPinFile = "dev.oxel.repo.pinFile";
inline constexpr std::string_view kDeleteFile = "dev.oxel.repo.deleteFile";

// The stored blob as the instance describes it in its answer to an upload.
struct UploadedBlob {
  CidLink ref{};
  std::string mimeType{};
  std::int64_t size = 0;
};

struct UploadResponse {
  UploadedBlob blob{};
  // Absent (or null) while the instance has not yet worked out the root.
  std::optional<CidLink> ipfsRoot{};
};

struct PinRequest {
  FileRef file{};
};

struct PinProgress {
  std::int64_t bytesFetched = 0;
  std::int64_t size = 0;
};

// Written back with `state` always and the optional members only when they
// are not zero.
struct PinResponse {
  std::string state{};
  std::optional<CidLink> ipfsRoot{};
  std::int64_t attempts = 0;
  std::int64_t nextAttemptIn = 0;
  std::string lastError{};
  std::optional<PinProgress> progress{};
};

struct DeleteRequest {
  std::string cid{};  // as the user typed it
};

struct DeleteResponse {
  bool contentDeleted = false;
};

Status decodeJson(const Json& value, UploadedBlob& out, std::string path = {});
Status decodeJson(const Json& value, UploadResponse& out, std::string path = {});
Status decodeJson(const Json& value, PinProgress& out, std::string path = {});
Status decodeJson(const Json& value, PinResponse& out, std::string path = {});
Status decodeJson(const Json& value, DeleteResponse& out, std::string path = {});

Json toJson(const PinRequest& request);
Json toJson(const PinProgress& progress);
Json toJson(const PinResponse& response);
Json toJson(const DeleteRequest& request);

// The record of a file the instance has just stored, from its answer and the
// instance's public base URL. While the instance has not worked out the
// file's IPFS root (the answer has none), the blob's CID stands in for it.
FileRef fileRefFromUpload(const UploadResponse& answer, std::string_view publicBase);

}  // namespace oxel
