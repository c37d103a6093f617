#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace oxel {

// A kind of failure that some caller must tell apart from the rest. Each
// layer defines the kinds it raises in its own header, one constant each:
//   inline constexpr ErrorKind kConnectFailed{"connect failed"};
// A kind is its constant, not its name: two layers' kinds never collide, and
// one cannot be made up elsewhere. An error of no kind is only ever shown to
// the user.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(std::string_view name) : name_(name) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// The kinds base itself raises.
inline constexpr ErrorKind kEndOfInput{"end of input"};  // input ended cleanly, before any value began
inline constexpr ErrorKind kCanceled{"canceled"};        // the command context was cancelled (SIGINT/SIGTERM)
inline constexpr ErrorKind kTooLarge{"too large"};       // an answer or input went past the size allowed for it
// The process (or the system) had no file descriptor left to open.
inline constexpr ErrorKind kOutOfDescriptors{"out of descriptors"};

// The holder of a typed detail: what a layer attaches to an error for a
// caller above it (the HTTP status of an answer, say). Details stay plain
// values of their layer's own type; see findDetail.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

template <class T>
class ErrorDetailOf final : public ErrorDetail {
 public:
  explicit ErrorDetailOf(T value) : value_(std::move(value)) {}
  const T& value() const { return value_; }

 private:
  T value_;
};

class Error;

// A detail that reads as an error of its own (its text()).
template <class T>
concept DescribedDetail = !std::same_as<std::remove_cvref_t<T>, Error> && requires(const T& detail) {
  { detail.text() } -> std::convertible_to<std::string>;
};

// An error value. Wrapping keeps the cause reachable, so that a kind or a
// detail is still found under any number of prefixes.
class Error {
 public:
  explicit Error(std::string text);
  Error(std::string text, const ErrorKind& kind);
  // An error that is its detail: its text is the detail's.
  template <DescribedDetail T>
  explicit Error(T detail)
      : text_(detail.text()), detail_(std::make_shared<const ErrorDetailOf<T>>(std::move(detail))) {}
  // An error reading `text` (which normally already contains the cause's
  // text) that wraps `cause`.
  Error(std::string text, Error cause);
  // The same, with a kind of its own beside the cause's.
  Error(std::string text, const ErrorKind& kind, Error cause);
  // A kind is kept by address: it must be one of the layers' constants.
  Error(std::string text, const ErrorKind&& kind) = delete;
  Error(std::string text, const ErrorKind&& kind, Error cause) = delete;

  const std::string& text() const { return text_; }
  // This error's own kind, not its causes'; nullptr for none.
  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // This error's own detail if it is a T, not its causes'; nullptr otherwise.
  template <class T>
  const T* detail() const {
    const auto* held = dynamic_cast<const ErrorDetailOf<T>*>(detail_.get());
    return held != nullptr ? &held->value() : nullptr;
  }
  // Advice on what to do next, shown on a line of its own after the error
  // line; empty when there is none. Attached by the front end, which knows
  // what the user typed.
  const std::string& hint() const { return hint_; }
  void setHint(std::string hint) { hint_ = std::move(hint); }

 private:
  std::string text_;
  std::string hint_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

// "prefix: cause", keeping the cause reachable.
Error wrap(std::string_view prefix, Error cause);

// The same error, marked with `kind` as well; its text is unchanged.
Error withKind(Error error, const ErrorKind& kind);
Error withKind(Error error, const ErrorKind&& kind) = delete;

// Whether the error or any error it wraps is of `kind`.
bool hasKind(const Error& error, const ErrorKind& kind);

// The first detail of type T in the chain, outermost first, or nullptr.
template <class T>
const T* findDetail(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (const T* found = e->detail<T>()) return found;
  }
  return nullptr;
}

// The first hint in the chain, outermost first; empty when there is none.
const std::string& findHint(const Error& error);

// strerror(errnum) with a lower-case first letter, to read well after a colon.
std::string errnoText(int errnum);

// "doing: reason" for a failed system call, of kind kOutOfDescriptors when
// what ran out was file descriptors (EMFILE, ENFILE).
Error errnoError(std::string_view doing, int errnum);

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(std::string text, const ErrorKind& kind) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace oxel
