// Error values for every layer below the command line.
//
// An Error is a message plus the error it wraps (if any). Each layer puts its
// own context in front of the cause: wrap("save state", err) reads
// "save state: <cause>". Result<T> and Status are std::expected over Error, so
// success costs nothing and callers pass failures up with
// `if (!r) return std::unexpected(r.error());`.
//
// Errors are immutable values and safe to copy between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace meshkeep::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The full text, causes included ("ctx: cause: root").
  const std::string& message() const { return message_; }
  // The wrapped error, or null for a root error.
  const Error* cause() const { return cause_.get(); }
  // errno of the failing system call at the root of the chain, or 0.
  int sys_errno() const { return sys_errno_; }

  static Error FromErrno(std::string_view context, int err);

  friend Error wrap(std::string_view context, const Error& cause);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int sys_errno_ = 0;
};

// "context: <cause>", keeping cause as the wrapped error.
Error wrap(std::string_view context, const Error& cause);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  return std::unexpected(wrap(context, cause));
}

}  // namespace meshkeep::base

// Returns the error of a failed Result/Status expression from the enclosing
// function (which must itself return a Result or Status).
#define MK_TRY(expr)                                                  \
  do {                                                                \
    if (auto mk_try_ = (expr); !mk_try_) {                            \
      return std::unexpected(std::move(mk_try_).error());             \
    }                                                                 \
  } while (0)
