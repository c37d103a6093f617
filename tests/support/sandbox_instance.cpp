/*
 * Runs a content-addressed file store with upload, pin and delete routes. Each handler first
 * passes its own method name to authorize() and then acts for the DID it returns, which is also
 * the name a claim is held under. An upload is hashed while it streams to a temporary file without
 * the lock, and is then renamed to its CID and entered in the table by keep(). One non-recursive
 * mutex covers the table, the stored files and the scripted answers, so uploadFile must not hold
 * it when it calls keep().
 */
#include "sandbox_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/io.h"
#include "cid.h"
#include "json_fields.h"
#include "nsids.h"

namespace oxel::testing {
namespace {

using namespace nsid;

XrpcError invalidRequest(std::string message) {
  return {400, "InvalidRequest", std::move(message)};
}

// Loops because write() may take only part of the bytes; each pass drops what was taken. An
// interrupted call is repeated, while a result of zero counts as failure so that the loop cannot
// spin forever.
bool writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The CID texts this instance hands out: multibase base32, CIDv1.
bool looksLikeCid(std::string_view text) {
  // Checks the shape alone: "b" by itself fails, and so does "bafk1", since 1 is not in the
  // alphabet. A well-shaped text that names nothing here passes and gets FileNotFound from
  // deleteFile instead.
  return text.size() > 1 && text.front() == 'b' &&
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 1) == std::string_view::npos;
}

nlohmann::json CidLink(const std::string& cid) {
  return {{"$link", cid}};
}

std::string mimeTypeOf(const httplib::Request& request) {
  return request.has_header("Content-Type") ? request.get_header_value("Content-Type") : "application/octet-stream";
}

// A parameter may be repeated: "?tag=a&tag=b" gives {"a", "b"}, and no tag at all gives an empty
// list.
std::vector<std::string> tagsOf(const httplib::Request& request) {
  std::vector<std::string> tags;
  auto [first, last] = request.params.equal_range("tag");
  for (auto it = first; it != last; ++it) tags.push_back(it->second);
  return tags;
}

}  // namespace

// Cleans up after every early return between receive() and the rename in keep(), so a failed or
// broken upload leaves no partial file behind.
PendingFile::~PendingFile() {
  if (!kept_) ::unlink(path_.c_str());
}

InstanceService::InstanceService(const AccountBook& accounts, const TokenSigner& signer, std::string did,
                                 std::string storageDir)
    : accounts_(accounts), signer_(signer), did_(std::move(did)), storageDir_(std::move(storageDir)) {}

Routes InstanceService::routes() {
  return Routes()
      .add("POST", kUpload, [this](Exchange& e) { uploadFile(e); })
      .add("POST", kPin, [this](Exchange& e) { pinFile(e); })
      .add("POST", kDelete, [this](Exchange& e) { deleteFile(e); });
}

// Returns a copy, which stays valid after the lock is released even if the file is then deleted.
std::optional<StoredFile> InstanceService::file(const std::string& cid) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(cid);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::expected<std::string, XrpcError> InstanceService::authorize(const Exchange& exchange,
                                                                 std::string_view nsid) const {
  std::optional<std::string> token = exchange.bearerToken();
  if (!token) return std::unexpected(XrpcError{401, "AuthMissing", "Authentication Required"});
  // The signature comes before all claims, so nothing is read from a token that the signer did not
  // sign.
  auto claims = signer_.verify(*token);
  if (!claims) return std::unexpected(XrpcError{401, "BadJwtSignature", "jwt signature does not match jwt issuer"});
  std::optional<std::int64_t> exp = integerMember(*claims, "exp");
  // A token is already expired in the second its "exp" names: with exp 1000 it passes at 999 and
  // fails at 1000.
  if (!exp || *exp <= unixNow()) return std::unexpected(XrpcError{401, "JwtExpired", "jwt expired"});
  // Comparing the optional itself means that a missing "aud" is refused like a wrong one; the same
  // holds for "lxm" below.
  if (textMember(*claims, "aud") != did_) {
    return std::unexpected(XrpcError{401, "BadJwtAudience", "jwt audience does not match service did"});
  }
  if (textMember(*claims, "lxm") != nsid) {
    return std::unexpected(
        XrpcError{401, "BadJwtLexiconMethod", fmt::format("bad jwt lexicon method (\"lxm\"). must match: {}", nsid)});
  }
  std::optional<std::string> iss = textMember(*claims, "iss");
  std::optional<Account> account = iss ? accounts_.find(*iss) : std::nullopt;
  // find() also accepts handles, so the DID is compared again: an issuer given as a handle is
  // refused, and the result is always a DID fit to be a claimant.
  if (!account || account->did != *iss) {
    return std::unexpected(XrpcError{401, "BadJwtIssuer", "jwt issuer is no account of this PDS"});
  }
  return *iss;
}

std::expected<InstanceService::Received, XrpcError> InstanceService::receive(Exchange& exchange) {
  // The atomic counter gives concurrent uploads different names without taking the lock. The file
  // lies in the storage directory itself, so that keep() can rename it rather than copy.
  auto incoming = std::make_unique<PendingFile>(fmt::format("{}/incoming-{}", storageDir_, nextIncoming_++));
  UniqueFd fd(::open(incoming->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(XrpcError{500, "InternalServerError", "cannot store the upload"});
  Sha256 hash;
  std::uint64_t size = 0;
  bool written = true;
  // Hash and size grow with each piece, so the body is never held whole in memory. Returning false
  // from the callback asks for the stream to stop once the disk fails.
  bool complete = exchange.streamBody([&](std::string_view piece) {
    hash.update(piece);
    size += piece.size();
    written = writeFully(fd.get(), piece);
    return written;
  });
  // Looked at before `complete`, so that a failed write is answered as a server error and not
  // blamed on the client for a short body.
  if (!written) return std::unexpected(XrpcError{500, "InternalServerError", "cannot store the upload"});
  if (!complete) return std::unexpected(invalidRequest("the upload ended before its body did"));
  Sha256Digest digest = hash.finish();
  // A stand-in for the IPFS root, which a real instance works out from the
  // file's DAG: the same digest under the dag-pb codec, so that it differs
  // from the blob CID as it usually does.
  return Received{cidV1(CidCodec::Raw, digest), cidV1(CidCodec::DagPb, digest), size, std::move(incoming)};
}

std::expected<StoredFile, XrpcError> InstanceService::keep(Received received, const std::string& claimant,
                                                           const httplib::Request& request) {
  std::string path = storageDir_ + "/" + received.cid;
  // Moving the bytes in and registering the claim happen under one lock, so
  // a concurrent delete of the same content cannot slip in between.
  std::lock_guard lock(mutex_);
  // When the content is already stored, the rename replaces that file in one step with identical
  // bytes. On failure the pending file is still unkept and goes away with `received`.
  if (::rename(received.incoming->path().c_str(), path.c_str()) != 0) {
    return std::unexpected(XrpcError{500, "InternalServerError", "cannot store the upload"});
  }
  received.incoming->keep();
  StoredFile& stored = files_[received.cid];
  // The claims are moved out first because the assignment below replaces the whole entry. If A
  // uploaded before and B uploads now, the claimants become A and B, while type and tags are those
  // of B's request.
  std::set<std::string> claimants = std::move(stored.claimants);
  claimants.insert(claimant);
  stored = {received.cid, received.ipfsRoot, mimeTypeOf(request), received.size, tagsOf(request), std::move(claimants),
            path};
  return stored;
}

void InstanceService::misreport(const std::string& cid, nlohmann::json blobMembers) {
  std::lock_guard lock(mutex_);
  misreports_[cid] = std::move(blobMembers);
}

// Adds to the statuses still waiting, whereas a second misreport() for the same CID replaces the
// first.
void InstanceService::scriptPins(const std::string& cid, std::vector<nlohmann::json> statuses) {
  std::lock_guard lock(mutex_);
  std::deque<nlohmann::json>& script = pinScripts_[cid];
  script.insert(script.end(), statuses.begin(), statuses.end());
}

void InstanceService::uploadFile(Exchange& exchange) {
  auto caller = authorize(exchange, kUpload);
  if (!caller) return exchange.replyError(caller.error());
  auto received = receive(exchange);
  if (!received) return exchange.replyError(received.error());
  auto stored = keep(std::move(*received), *caller, exchange.request());
  if (!stored) return exchange.replyError(stored.error());
  nlohmann::json blob = {
      {"$type", "blob"}, {"ref", CidLink(stored->cid)}, {"mimeType", stored->mimeType}, {"size", stored->size}};
  {
    std::lock_guard lock(mutex_);
    auto lie = misreports_.find(stored->cid);
    // An entry for this very CID wins over the one for any content; the two are not combined.
    if (lie == misreports_.end()) lie = misreports_.find(kAnyContent);
    // Only the reply changes, as `stored` and the table keep the true values. With {"size": 6} the
    // size is overwritten and the other members stay.
    if (lie != misreports_.end()) blob.update(lie->second);
  }
  exchange.replyJson(200, {{"blob", blob}, {"ipfsRoot", CidLink(stored->ipfsRoot)}});
}

void InstanceService::pinFile(Exchange& exchange) {
  auto caller = authorize(exchange, kPin);
  if (!caller) return exchange.replyError(caller.error());
  nlohmann::json body = exchange.jsonBody();
  const nlohmann::json* file = member(body, "file");
  const nlohmann::json* cid = file ? member(*file, "cid") : nullptr;
  std::optional<std::string> link = cid ? textMember(*cid, "$link") : std::nullopt;
  if (!link) return exchange.replyError(invalidRequest("file.cid.$link is required"));
  std::lock_guard lock(mutex_);
  // A scripted status is answered before the table is consulted, so it registers no claim, even
  // for content held here. Once the script is used up, pins take the ordinary path again.
  if (auto script = pinScripts_.find(*link); script != pinScripts_.end() && !script->second.empty()) {
    nlohmann::json scripted = std::move(script->second.front());
    script->second.pop_front();
    return exchange.replyJson(200, scripted);
  }
  auto it = files_.find(*link);
  if (it == files_.end()) {
    // The sandbox fetches from nobody; content it does not hold stays queued.
    return exchange.replyJson(200, {{"state", "queued"},
                                    {"attempts", 1},
                                    {"nextAttemptIn", 60},
                                    {"lastError", "no provider has served this CID yet"}});
  }
  // Asking to keep content is a claim on it, released by deleteFile.
  it->second.claimants.insert(*caller);
  exchange.replyJson(200, {{"state", "pinned"}, {"ipfsRoot", CidLink(it->second.ipfsRoot)}, {"attempts", 1}});
}

void InstanceService::deleteFile(Exchange& exchange) {
  auto caller = authorize(exchange, kDelete);
  if (!caller) return exchange.replyError(caller.error());
  std::optional<std::string> cid = textMember(exchange.jsonBody(), "cid");
  if (!cid) return exchange.replyError(invalidRequest("cid is required"));
  if (!looksLikeCid(*cid)) return exchange.replyError({400, "InvalidCid", "not a CID: " + *cid});
  std::lock_guard lock(mutex_);
  auto it = files_.find(*cid);
  // The condition itself releases the claim: erase() gives 1 if the caller held one and 0 if not.
  // With claimants A and B, A's delete answers contentDeleted false, a second one by A
  // FileNotFound, and B's true.
  if (it == files_.end() || it->second.claimants.erase(*caller) == 0) {
    return exchange.replyError({400, "FileNotFound", "no file with this CID is held for the caller"});
  }
  bool lastClaim = it->second.claimants.empty();
  // The bytes go before the entry because the path is stored in it. `lastClaim` is kept apart
  // since `it` is invalid after the erase.
  if (lastClaim) {
    ::unlink(it->second.path.c_str());
    files_.erase(it);
  }
  exchange.replyJson(200, {{"contentDeleted", lastClaim}});
}

}  // namespace oxel::testing
