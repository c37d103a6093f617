#include "cli/token_ahead.h"

#include <memory>
#include <utility>

namespace oxel {

TokenAhead::TokenAhead(ThreadPool& minters, Mint mint, Clock::duration useBy)
    : mint_(std::move(mint)), useBy_(useBy), started_(Clock::now()) {
  auto minting = std::make_shared<std::packaged_task<Result<std::string>()>>(mint_);
  ahead_ = minting->get_future();
  if (!minters.post([minting] { (*minting)(); })) ahead_ = {};
}

Result<std::string> TokenAhead::take() {
  if (!ahead_.valid()) return mint_();
  Result<std::string> token = ahead_.get();
  if (token && Clock::now() - started_ > useBy_) return mint_();
  return token;
}

}  // namespace oxel
