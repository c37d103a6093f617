/*
 * Computes an upload's CID and size from its bytes as they are sent, then compares both with the
 * blob the instance describes. The constructor picks one of two hashers, and restart(), sent() and
 * finish() all go to that one.
 */
#include "instance/stored_content.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace oxel {

SentContent::SentContent(std::int64_t declaredSize) {
  // A body of exactly kBlockSize bytes is still hashed in place.
  if (declaredSize > static_cast<std::int64_t>(BackgroundContentHasher::kBlockSize)) {
    beside_ = std::make_unique<BackgroundContentHasher>();
  }
}

void SentContent::restart() {
  if (beside_) return beside_->restart();
  inPlace_.restart();
}

void SentContent::sent(std::string_view bytes) {
  if (beside_) return beside_->update(bytes);
  inPlace_.update(bytes);
}

ContentId SentContent::finish() {
  return beside_ ? beside_->finish() : inPlace_.finish();
}

Status checkStoredContent(const UploadedBlob& blob, const ContentId& sent) {
  const std::string& stored = blob.ref.link;
  if (!isRawSha256Cid(stored)) return {};
  if (sameRawCid(stored, sent.cid) && blob.size == sent.size) return {};
  return fail(Error(fmt::format("the instance stored other content (cid {} for {} bytes; sent {} for {} bytes)",
                                escapeControls(stored), blob.size, sent.cid, sent.size),
                    kOtherContentStored));
}

}  // namespace oxel
