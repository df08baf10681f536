#include "sysproxy/recovery.h"

namespace zorv_cli_lib::proxy::recovery {

Decision decide(const std::optional<std::string>& current,
                const std::optional<std::string>& backup_endpoint,
                const std::string& lease_endpoint) {
  if (current) {
    if (*current == lease_endpoint) return Decision::restore();
    if (backup_endpoint && *backup_endpoint == *current) return Decision::already_restored();
    return Decision::leave_alone(current);
  }
  if (!backup_endpoint) return Decision::already_restored();
  return Decision::leave_alone(std::nullopt);
}

std::string debug_form(const std::optional<std::string>& endpoint) {
  if (!endpoint) return "None";
  std::string out = "Some(\"";
  for (const char c : *endpoint) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

}  // namespace zorv_cli_lib::proxy::recovery
