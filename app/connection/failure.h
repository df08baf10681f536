// The engine's fixed failure vocabulary: the codes a failed connection may carry, the texts
// for tunnel-client errors and helper-refresh refusals, the approval text, and the
// controller-secret generator. Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "tun/backend.h"

namespace zorv_cli_lib::connection {

// The fixed code equal to `code` (exact, case-sensitive) when the engine itself or the
// configuration steps it runs produce it; any other text gives "TUN_ERROR".
std::string_view code_static(std::string_view code);

// Code, reason and hint of a tunnel-client error kind.
std::string_view tun_code(zorv_tun::backend::TunErrorCode kind);
std::string_view user_reason(zorv_tun::backend::TunErrorCode kind);
std::string_view hint_for(zorv_tun::backend::TunErrorCode kind);

// Texts of a helper-refresh refusal by its kind (compared exactly).
struct RefreshTexts {
  std::string_view code;
  // Replaces the refusal's own message when set.
  std::string_view message_override;
  std::string_view reason;
  std::string_view hint;
};
RefreshTexts refresh_texts(std::string_view kind);

// "请在「系统设置 › 登录项与扩展」允许 {} 的后台助手，然后回来点连接" with the application's
// display name from the installed identity.
std::string approval_message();

// The controller's secret: 32 lower-case hexadecimal digits.
using base::random_secret;

}  // namespace zorv_cli_lib::connection
