// Errors as values for every module: `Result<T>` is either a value or an `Error`.
// An `Error` names the failed operation and its cause in one text, plus a kind that
// callers can branch on without parsing the text. Plain values, safe to copy anywhere.
//
// Which error each layer returns. A caller branches on the kind or code; the text a user or
// a log sees is made where the reply, the note or the log line is built.
//   base/, base/net/         `Error` (an `ErrorKind` and the system's errno); opening a file
//                            with checks gives `OpenRefused` (a `FileRefusal` and an `Error`).
//   platform/ (codesign)     `OSStatus`, as the system's own calls do; platform/xpc gives
//                            `TransportError` (a kind and a description).
//   tun/ (app side)          `TunError` (a `TunErrorCode` and a user text) to the app;
//                            `XpcError` and `PrivilegeError` below it.
//   helper/                  `protocol::ProtocolError` (a wire code and a user text) in
//                            replies; `trust::TrustError` for file checks; the DNS code runs
//                            tools with `dns::ToolError` (a kind) and returns `TextResult`, a
//                            finished user text, where the text is the whole outcome.
//   app/                     `AppError` (a built-in code, message, reason and hint) to the
//                            front end.
//   Finished user texts      `Result<T, std::string>` under a layer's own name (`TextResult`,
//                            `ProxyResult`, `WireResult`, `AgentResult`, `SecretResult`,
//                            `UpdaterResult`, `BackendResult`): only where nothing branches on
//                            the failure, only on whether there was one.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace base {

enum class ErrorKind {
  kOther,
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kInvalidData,
  kInvalidInput,
  kTimedOut,
  kCancelled,
  kUnavailable,
};

struct Error {
  ErrorKind kind = ErrorKind::kOther;
  std::string message;
  // The errno behind the failure, 0 when it did not come from a system call.
  int sys_errno = 0;

  // "what: strerror(err)", with the kind derived from err.
  static Error from_errno(int err, std::string_view what);
  static Error make(ErrorKind kind, std::string message) {
    return Error{kind, std::move(message), 0};
  }
  static Error invalid_data(std::string message) {
    return make(ErrorKind::kInvalidData, std::move(message));
  }
  static Error invalid_input(std::string message) {
    return make(ErrorKind::kInvalidInput, std::move(message));
  }
  static Error not_found(std::string message) {
    return make(ErrorKind::kNotFound, std::move(message));
  }
  static Error timed_out(std::string message) {
    return make(ErrorKind::kTimedOut, std::move(message));
  }
  static Error cancelled(std::string message) {
    return make(ErrorKind::kCancelled, std::move(message));
  }
  static Error other(std::string message) { return make(ErrorKind::kOther, std::move(message)); }

  // Prefixes the message with the caller's context: "context: message".
  Error context(std::string_view what) const&;
  Error context(std::string_view what) &&;

  const std::string& text() const { return message; }
};

// A dropped Result is a dropped error: the compiler says so at every call that ignores one.
// A caller that means to ignore a failure writes `(void)` before the call, in sight of the
// reader.
template <typename T, typename E = Error>
class [[nodiscard]] Result : public tl::expected<T, E> {
 public:
  using Base = tl::expected<T, E>;
  using Base::Base;
  Result(Base other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};

template <typename E>
tl::unexpected<std::decay_t<E>> fail(E&& error) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace base

// TRY(expr): evaluates a Result; returns its error from the enclosing function, else
// yields the value. TRY_VOID is the same for Result<void>.
#define TRY(...)                                                    \
  ({                                                                \
    auto zorv_try_result_ = (__VA_ARGS__);                          \
    if (!zorv_try_result_) {                                        \
      return ::tl::unexpected(std::move(zorv_try_result_).error()); \
    }                                                               \
    std::move(zorv_try_result_).value();                            \
  })

#define TRY_VOID(...)                                               \
  do {                                                              \
    auto zorv_try_result_ = (__VA_ARGS__);                          \
    if (!zorv_try_result_) {                                        \
      return ::tl::unexpected(std::move(zorv_try_result_).error()); \
    }                                                               \
  } while (0)
