#pragma once
// Error values and results. A failure carries its whole message chain
// ("registering: relay returned HTTP 500: boom"); wrap() adds context and
// keeps the cause so callers can still ask for an HTTP status or exit code.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tolvex {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The full chain as printed to the user.
  const std::string& message() const { return message_; }
  // The wrapped cause, or nullptr for a leaf error.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const;

  // Optional details a leaf may carry (0 when unset); searched down the chain.
  int httpStatus() const;
  int exitCode() const;
  Error& setHttpStatus(int status) {
    httpStatus_ = status;
    return *this;
  }
  Error& setExitCode(int code) {
    exitCode_ = code;
    return *this;
  }

  friend Error wrap(std::string_view context, Error cause);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int httpStatus_ = 0;
  int exitCode_ = 0;
};

// "context: cause", keeping cause reachable through cause().
Error wrap(std::string_view context, Error cause);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(wrap(context, std::move(cause)));
}

namespace detail {
template <class T>
T tryValue(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void tryValue(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace tolvex

// The one way to pass a failure up: TRY(expr) evaluates a Result or Status;
// on failure the enclosing function returns its error unchanged, otherwise
// the expression yields the value (`auto repo = TRY(inferRepo(env));`).
// Context is added with failWrap instead.
#define TRY(...)                                                              \
  ({                                                                          \
    auto tolvex_try_ = (__VA_ARGS__);                                         \
    if (!tolvex_try_) return std::unexpected(std::move(tolvex_try_).error()); \
    ::tolvex::detail::tryValue(std::move(tolvex_try_));                       \
  })
