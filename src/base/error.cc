/*
 * Builds errors from a failed system call and wraps errors in context, carrying the root errno up
 * the chain.
 */
#include "base/error.h"

#include <cstring>

namespace meshkeep::base {

Error Error::FromErrno(std::string_view context, int err) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  // strerror capitalises ("No such file or directory"); our messages are lower case.
  Error e(std::move(text));
  // Skips the context and its ": " to reach the first letter of the strerror text.
  size_t first = context.empty() ? 0 : context.size() + 2;
  if (first < e.message_.size()) {
    char& c = e.message_[first];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  e.sys_errno_ = err;
  return e;
}

Error wrap(std::string_view context, const Error& cause) {
  Error e(std::string(context) + ": " + cause.message());
  e.cause_ = std::make_shared<const Error>(cause);
  // Copied from the cause so the root errno survives any number of wraps.
  e.sys_errno_ = cause.sys_errno_;
  return e;
}

}  // namespace meshkeep::base
