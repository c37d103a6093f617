#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/rate_limit.h"

namespace oxel {

// A non-2xx XRPC answer: the HTTP status and the error body's name and
// message. An Error carries it as its detail (Error(XrpcError{...}),
// findDetail<XrpcError>).
struct XrpcError {
  int status = 0;
  std::string name;
  std::string message;
  // How long the server asked to be left alone (Retry-After, or the reset of
  // a rate limit), measured when the answer arrived; nullopt: it did not say.
  std::optional<std::chrono::seconds> retryAfter{};
  // The request that got this answer, for advice that names it: the method
  // ("POST"), the URL and the NSID of the method called. Empty where it is
  // not known.
  std::string method{};
  std::string url{};
  std::string nsid{};
  // The rate limit the answer stated, if it stated one that reads.
  std::optional<RateLimit> rateLimit{};

  std::string text() const;
};

}  // namespace oxel
