#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace oxel {

// Failures that some caller must tell apart from the rest. Everything else is
// ErrorCode::None and is only ever shown to the user.
enum class ErrorCode {
  None,
  Eof,                     // input ended cleanly, before any value began
  Canceled,                // the command context was cancelled (SIGINT/SIGTERM)
  HelpRequested,           // a help flag was parsed
  UserAborted,             // the user quit the set-up form
  HostNotFound,            // DNS answered that a name does not exist
  HandleNotFound,          // identity: "handle not found"
  HandleResolutionFailed,  // identity: "handle resolution failed"
  DidNotFound,             // identity: "DID not found"
  DidResolutionFailed,     // identity: "DID resolution failed"
  TimedOut,                // a network operation ran out of its time limit
  TooLarge,                // an answer or input went past the size allowed for it
  BodyEndedEarly,          // a request body ended before its declared length
  ConnectFailed,           // no connection to the server could be made (refused, unreachable, timed out)
  ConnectionLost,          // the connection broke before a complete answer arrived
  IdleTimeout,             // a request moved no byte in either direction for its idle limit
  RequestNotSent,          // the request failed before any of it went out: the server cannot have seen it
  OtherContentStored,      // an upload's answer names content other than the bytes sent
  BadHostUrl,              // a host setting that does not read as a base URL
  InvalidIdentifier,       // text that should be a handle or DID is neither
  RetriesExhausted,        // every try allowed failed with a passing failure; the last one is the cause
  RetryWaitRefused,        // not tried again: the server asked for a longer wait than is ever waited
  OutOfDescriptors,        // the process (or the system) had no file descriptor left to open
};

// A non-2xx XRPC answer: the HTTP status and the error body's name and message.
struct XrpcError {
  int status = 0;
  std::string name;
  std::string message;
  // How long the server asked to be left alone (Retry-After, or the reset of
  // a rate limit), measured when the answer arrived; nullopt: it did not say.
  std::optional<std::chrono::seconds> retryAfter{};
  // The request that got this answer, for advice that names it: the method
  // ("POST") and the URL. Empty where it is not known.
  std::string method{};
  std::string url{};

  std::string text() const;
};

// An error value. Wrapping keeps the cause reachable, so that explainError can
// still find an XrpcError under any number of prefixes.
class Error {
 public:
  explicit Error(std::string text, ErrorCode code = ErrorCode::None);
  explicit Error(XrpcError xrpc);
  // An error reading `text` (which normally already contains the cause's
  // text) that wraps `cause`.
  Error(std::string text, Error cause);
  // The same, with a code of its own beside the cause's.
  Error(std::string text, ErrorCode code, Error cause);

  const std::string& text() const { return text_; }
  ErrorCode code() const { return code_; }
  const Error* cause() const { return cause_.get(); }
  const XrpcError* xrpc() const { return xrpc_ ? &*xrpc_ : nullptr; }
  // Advice on what to do next, shown on a line of its own after the error
  // line; empty when there is none. Attached by the front end, which knows
  // what the user typed.
  const std::string& hint() const { return hint_; }
  void setHint(std::string hint) { hint_ = std::move(hint); }

 private:
  std::string text_;
  std::string hint_;
  ErrorCode code_ = ErrorCode::None;
  std::optional<XrpcError> xrpc_;
  std::shared_ptr<const Error> cause_;
};

// "prefix: cause", keeping the cause reachable.
Error wrap(std::string_view prefix, Error cause);

// The first XrpcError in the chain, outermost first, or nullptr.
const XrpcError* findXrpc(const Error& error);

// The same error, marked with `code` as well; its text is unchanged.
Error withCode(Error error, ErrorCode code);

// The first hint in the chain, outermost first; empty when there is none.
const std::string& findHint(const Error& error);

// Whether the error or any error it wraps carries `code`.
bool hasCode(const Error& error, ErrorCode code);

// The text of the one error line the user reads: a named XRPC error anywhere
// in the chain shows as its name and message alone; anything else as the
// error's full text. Control characters are escaped (escapeControls), since
// much of the text came from servers and files: it stays one line and
// cannot drive the terminal.
std::string explainError(const Error& error);

// strerror(errnum) with a lower-case first letter, to read well after a colon.
std::string errnoText(int errnum);

// "doing: reason" for a failed system call, marked ErrorCode::OutOfDescriptors
// when what ran out was file descriptors (EMFILE, ENFILE).
Error errnoError(std::string_view doing, int errnum);

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text, ErrorCode code = ErrorCode::None) {
  return std::unexpected(Error(std::move(text), code));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace oxel
