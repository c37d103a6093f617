#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jwt.h"
#include "loopback_server.h"
#include "sandbox_accounts.h"

namespace oxel::testing {

// A blob the instance holds, and who holds a claim on it.
struct StoredFile {
  std::string cid;
  std::string ipfsRoot;
  std::string mimeType;
  std::uint64_t size = 0;
  std::vector<std::string> tags;  // of the latest upload
  std::set<std::string> claimants;
  std::string path;  // where the bytes are on disk
};

// An upload's file on disk, removed again unless it is kept.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)) {}
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// The file store: uploads streamed to disk and named by their raw CID,
// pins, and deletes that release one claim. Every call must carry a
// service-auth token from the sandbox PDS for this instance and that method;
// else 401 with AuthMissing, BadJwtSignature, JwtExpired, BadJwtAudience,
// BadJwtLexiconMethod or BadJwtIssuer, checked in that order.
//
// An upload or a pin of stored content is a claim of the caller's. deleteFile
// answers 400 InvalidCid for a text that is no CID, 400 FileNotFound when the
// caller holds no claim on it, and contentDeleted true when the last claim
// went (the bytes are removed from disk then). A pin of content the instance
// does not hold answers state "queued": the sandbox fetches from nobody.
class InstanceService {
 public:
  InstanceService(const AccountBook& accounts, const TokenSigner& signer, std::string did, std::string storageDir);

  // What its server answers; the routes use this service.
  Routes routes();
  const std::string& did() const { return did_; }
  std::optional<StoredFile> file(const std::string& cid) const;
  // Stores uploads of the content with this raw CID as ever, but answers
  // with these members put over those of the answer's blob, as a broken
  // store or proxy would (e.g. {"size": 6}). kAnyContent stands for every
  // upload, whatever it holds.
  static constexpr const char* kAnyContent = "*";
  void misreport(const std::string& cid, nlohmann::json blobMembers);
  // Answers the next pins of this CID, each once its token is checked, with
  // these statuses in turn (e.g. {"state": "queued", "nextAttemptIn": 1}),
  // and then as ever: as an instance still fetching the content would.
  void scriptPins(const std::string& cid, std::vector<nlohmann::json> statuses);

 private:
  // An upload whose bytes all arrived, not yet filed under its CID.
  struct Received {
    std::string cid;
    std::string ipfsRoot;
    std::uint64_t size = 0;
    std::unique_ptr<PendingFile> incoming;
  };

  std::expected<std::string, XrpcError> authorize(const Exchange& exchange, std::string_view nsid) const;
  std::expected<Received, XrpcError> receive(Exchange& exchange);
  std::expected<StoredFile, XrpcError> keep(Received received, const std::string& claimant,
                                            const httplib::Request& request);

  void uploadFile(Exchange& exchange);
  void pinFile(Exchange& exchange);
  void deleteFile(Exchange& exchange);

  const AccountBook& accounts_;
  const TokenSigner& signer_;
  std::string did_;
  std::string storageDir_;
  std::atomic<std::uint64_t> nextIncoming_{0};

  mutable std::mutex mutex_;  // guards files_ and the stored files on disk
  std::map<std::string, StoredFile> files_;
  std::map<std::string, nlohmann::json> misreports_;              // by raw CID, or kAnyContent
  std::map<std::string, std::deque<nlohmann::json>> pinScripts_;  // by raw CID
};

}  // namespace oxel::testing
