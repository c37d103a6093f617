#include "cli/token_ahead.h"

#include <atomic>
#include <utility>

namespace oxel {

// The mint as the pool runs it, and whether its token is still wanted.
struct TokenAhead::Minting {
  std::packaged_task<Result<std::string>()> task;
  std::atomic<bool> wanted{true};
  Clock::TimePoint minted{};  // written by the task before its token is ready
};

TokenAhead::TokenAhead(ThreadPool& minters, Mint mint, const Clock& clock, std::chrono::milliseconds useBy)
    : mint_(std::move(mint)), clock_(clock), useBy_(useBy), minting_(std::make_shared<Minting>()) {
  minting_->task = std::packaged_task<Result<std::string>()>([mint = mint_, &clock, minting = minting_.get()] {
    Result<std::string> token = mint();
    minting->minted = clock.now();
    return token;
  });
  ahead_ = minting_->task.get_future();
  bool posted = minters.post([minting = minting_] {
    if (minting->wanted.load()) minting->task();
  });
  if (!posted) ahead_ = {};
}

TokenAhead::~TokenAhead() {
  minting_->wanted.store(false);
}

Result<std::string> TokenAhead::take() {
  if (!ahead_.valid()) return mint_();
  Result<std::string> token = ahead_.get();
  if (token && clock_.now() - minting_->minted > useBy_) return mint_();
  return token;
}

}  // namespace oxel
