#include "cli/token_ahead.h"

#include <utility>

namespace oxel {

TokenAhead::TokenAhead(Mint mint, Clock::duration useBy)
    : mint_(std::move(mint)), useBy_(useBy), started_(Clock::now()) {
  try {
    ahead_ = std::async(std::launch::async, mint_);
  } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): handled in take()
    // Out of threads: the token is minted when it is taken instead.
  }
}

Result<std::string> TokenAhead::take() {
  if (!ahead_.valid()) return mint_();
  Result<std::string> token = ahead_.get();
  if (token && Clock::now() - started_ > useBy_) return mint_();
  return token;
}

}  // namespace oxel
