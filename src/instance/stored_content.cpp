#include "instance/stored_content.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace oxel {

Status checkStoredContent(const UploadedBlob& blob, const ContentId& sent) {
  const std::string& stored = blob.ref.link;
  if (!isRawSha256Cid(stored)) return {};
  if (sameRawCid(stored, sent.cid) && blob.size == sent.size) return {};
  return fail(Error(fmt::format("the instance stored other content (cid {} for {} bytes; sent {} for {} bytes)",
                                escapeControls(stored), blob.size, sent.cid, sent.size),
                    kOtherContentStored));
}

}  // namespace oxel
