// `AppError`, the one error record of the desktop application: a fixed code, the message
// shown to the user, why it happened and what to do now. A plain value; safe to copy and to
// hand between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"

namespace zorv_cli_lib {

struct AppError {
  // Always one of the program's built-in constants, never composed at run time.
  std::string_view code;
  std::string message;
  std::string reason;
  std::string hint;

  static AppError make(std::string_view code, std::string message) {
    return AppError{code, std::move(message), {}, {}};
  }
  static AppError not_found(std::string message) { return make("NOT_FOUND", std::move(message)); }
  // A file-system failure without a better code: "INTERNAL" with the system's text.
  static AppError from_io(const base::Error& error);

  AppError with_reason(std::string text) && {
    reason = std::move(text);
    return std::move(*this);
  }
  AppError with_hint(std::string text) && {
    hint = std::move(text);
    return std::move(*this);
  }
  AppError with_reason(std::string text) const& {
    return AppError(*this).with_reason(std::move(text));
  }
  AppError with_hint(std::string text) const& { return AppError(*this).with_hint(std::move(text)); }

  // The display form: the message alone.
  const std::string& to_string() const { return message; }
  // "AppError { code: ..., message: ..., reason: ..., hint: ... }", for debug output only.
  std::string debug_string() const;
  // {"code","message","reason","hint"}, all strings, in that order.
  base::ordered_json to_json() const;
  // Compact JSON in the order code, message, reason, hint.
  std::string to_json_text() const;

  friend bool operator==(const AppError&, const AppError&) = default;
};

template <typename T>
using AppResult = base::Result<T, AppError>;

}  // namespace zorv_cli_lib
