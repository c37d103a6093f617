#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace oxel {

// Overwrites memory in a way the compiler cannot drop as a dead store.
void wipeMemory(void* data, std::size_t size);

// A fixed-size text that holds a secret. Its buffer is wiped when the text is
// dropped. The size is set once, so the buffer never moves and leaves no
// unwiped copy behind; there is no copying and no assignment for the same reason.
class SecretText {
 public:
  explicit SecretText(std::size_t size) : text_(size, '\0') {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {}
  SecretText& operator=(SecretText&&) = delete;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  // Covers the whole capacity: a moved-from short text may keep its bytes in
  // the object's own small buffer.
  ~SecretText() { wipeMemory(text_.data(), text_.capacity()); }

  char* data() { return text_.data(); }
  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }

 private:
  std::string text_;
};

}  // namespace oxel
