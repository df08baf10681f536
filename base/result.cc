/*
 * Turns errno values into errors with a kind, and prefixes context to their text. Context changes
 * only the message, so kind and errno survive as an error passes up through callers.
 */
#include "base/result.h"

#include <cerrno>
#include <cstring>

namespace base {

namespace {

ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ESRCH:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermissionDenied;
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    case EINVAL:
      return ErrorKind::kInvalidInput;
    case ECANCELED:
      return ErrorKind::kCancelled;
    default:
      // EPIPE, for one, lands here, so telling it apart takes `sys_errno`.
      return ErrorKind::kOther;
  }
}

}  // namespace

Error Error::from_errno(int err, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += std::strerror(err);
  message += " (os error " + std::to_string(err) + ")";
  return Error{kind_of_errno(err), std::move(message), err};
}

Error Error::context(std::string_view what) const& {
  Error copy = *this;
  // Prefixes a copy through the rvalue overload, leaving the original unchanged.
  return std::move(copy).context(what);
}

Error Error::context(std::string_view what) && {
  std::string prefixed(what);
  prefixed += ": ";
  prefixed += message;
  message = std::move(prefixed);
  return std::move(*this);
}

}  // namespace base
