#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "fileref.h"
#include "json.h"

namespace oxel {

// The instance's methods.
inline constexpr std::string_view kUploadFile = "dev.oxel.repo.uploadFile";
inline constexpr std::string_view kPinFile = "dev.oxel.repo.pinFile";
inline constexpr std::string_view kDeleteFile = "dev.oxel.repo.deleteFile";

// The stored blob as the instance describes it in its answer to an upload.
struct uploadedBlob {
  cidLink Ref{};
  std::string MimeType{};
  std::int64_t Size = 0;
};

struct uploadResponse {
  uploadedBlob Blob{};
  // Absent (or null) while the instance has not yet worked out the root.
  std::optional<cidLink> IPFSRoot{};
};

struct pinRequest {
  fileRef File{};
};

struct pinProgress {
  std::int64_t BytesFetched = 0;
  std::int64_t Size = 0;
};

// Written back with `state` always and the optional members only when they
// are not zero.
struct pinResponse {
  std::string State{};
  std::optional<cidLink> IPFSRoot{};
  std::int64_t Attempts = 0;
  std::int64_t NextAttemptIn = 0;
  std::string LastError{};
  std::optional<pinProgress> Progress{};
};

struct deleteRequest {
  std::string CID{};  // as the user typed it
};

struct deleteResponse {
  bool ContentDeleted = false;
};

Status decodeJson(const Json& value, uploadedBlob& out, std::string path = {});
Status decodeJson(const Json& value, uploadResponse& out, std::string path = {});
Status decodeJson(const Json& value, pinProgress& out, std::string path = {});
Status decodeJson(const Json& value, pinResponse& out, std::string path = {});
Status decodeJson(const Json& value, deleteResponse& out, std::string path = {});

Json toJson(const pinRequest& request);
Json toJson(const pinProgress& progress);
Json toJson(const pinResponse& response);
Json toJson(const deleteRequest& request);

}  // namespace oxel
