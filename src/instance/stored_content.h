#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/content_id.h"
#include "base/error.h"
#include "instance/instance.h"
#include "net/http.h"

namespace oxel {

// Identifies an upload's body from the bytes exactly as they go out: no
// second read of the file, and a send that starts over from the first byte
// starts the hash over too. A body longer than a block of the background
// hasher is copied as it goes out and hashed on a thread of its own, so that
// the send does not wait for the hash; a shorter one is hashed where it is
// sent, which costs less than a thread would.
class SentContent : public BodyWatcher {
 public:
  explicit SentContent(std::int64_t declaredSize);
  void restart() override;
  void sent(std::string_view bytes) override;
  // What the last send carried; call once the send is over.
  ContentId finish();

 private:
  ContentHasher inPlace_;
  std::unique_ptr<BackgroundContentHasher> beside_;  // none for a short body
};

// An upload's answer names content other than the bytes sent.
inline constexpr ErrorKind kOtherContentStored{"other content stored"};

// Holds the instance's description of a stored blob against what was sent.
// Judged only when the instance names the blob by a CID of the form this
// program computes (CIDv1, raw, sha2-256): then that CID and the size must
// both match, else the error names both. Any other form passes unjudged.
Status checkStoredContent(const UploadedBlob& blob, const ContentId& sent);

}  // namespace oxel
