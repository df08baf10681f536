/*
 * Turns menu items into JSON and derives the data and resource folders from HOME and the
 * executable's path, without checking that either folder exists.
 */
#include "app/shell/shell.h"

#include <cstdlib>

#include "base/exe_path.h"

namespace zorv_cli_lib::shell {

base::ordered_json MenuItem::to_json() const {
  if (id.empty()) return base::ordered_json{{"separator", true}};
  return base::ordered_json{{"id", id}, {"text", text}, {"enabled", enabled}};
}

base::Result<std::filesystem::path> default_app_data_dir(std::string_view identifier) {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the result would be a relative path.
  if (home == nullptr || *home == '\0') {
    return base::fail(base::Error::not_found("HOME 没有设置"));
  }
  return std::filesystem::path(home) / "Library" / "Application Support" / identifier;
}

base::Result<std::filesystem::path> default_resource_dir() {
  auto exe = TRY(proxy::current_exe());
  return exe.parent_path().parent_path() / "Resources";
}

}  // namespace zorv_cli_lib::shell
