#include "app/common/error.h"

#include <nlohmann/json.hpp>

namespace zorv_cli_lib {

namespace {

constexpr std::string_view kCodeInternal = "INTERNAL";
constexpr std::string_view kIoMessagePrefix = "读写本地文件失败：";
constexpr std::string_view kIoHint = "重试一次；仍然失败就检查应用数据目录的权限。";

// A JSON string literal; bytes that are not UTF-8 become U+FFFD rather than an exception,
// because error texts may carry file names from the disk.
std::string json_quoted(std::string_view text) {
  return base::ordered_json(std::string(text))
      .dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
}

}  // namespace

AppError AppError::from_io(const base::Error& error) {
  std::string message(kIoMessagePrefix);
  message += error.message;
  return AppError::make(kCodeInternal, std::move(message)).with_hint(std::string(kIoHint));
}

std::string AppError::debug_string() const {
  return "AppError { code: " + json_quoted(code) + ", message: " + json_quoted(message) +
         ", reason: " + json_quoted(reason) + ", hint: " + json_quoted(hint) + " }";
}

base::ordered_json AppError::to_json() const {
  base::ordered_json out = base::ordered_json::object();
  out["code"] = std::string(code);
  out["message"] = message;
  out["reason"] = reason;
  out["hint"] = hint;
  return out;
}

std::string AppError::to_json_text() const {
  return to_json().dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
}

}  // namespace zorv_cli_lib
