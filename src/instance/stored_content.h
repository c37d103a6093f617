#pragma once

#include <string_view>

#include "base/content_id.h"
#include "base/error.h"
#include "instance/instance.h"
#include "net/http.h"

namespace oxel {

// Identifies an upload's body from the bytes exactly as they go out, beside
// the send: no second read of the file, and a send that starts over from the
// first byte starts the hash over too.
class SentContent : public BodyWatcher {
 public:
  void restart() override { hasher_.restart(); }
  void sent(std::string_view bytes) override { hasher_.update(bytes); }
  // What the last send carried; call once the send is over.
  ContentId finish() { return hasher_.finish(); }

 private:
  ContentHasher hasher_;
};

// An upload's answer names content other than the bytes sent.
inline constexpr ErrorKind kOtherContentStored{"other content stored"};

// Holds the instance's description of a stored blob against what was sent.
// Judged only when the instance names the blob by a CID of the form this
// program computes (CIDv1, raw, sha2-256): then that CID and the size must
// both match, else the error names both. Any other form passes unjudged.
Status checkStoredContent(const UploadedBlob& blob, const ContentId& sent);

}  // namespace oxel
