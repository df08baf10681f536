/*
 * Prefixes absolute system paths with the folder that an environment variable names, and strips it
 * again. Both directions go through root, which reads and checks the variable anew, so a changed
 * value takes effect at the next call. On an unusable root system_path aborts, while mac_path
 * hands its input back.
 */
#include "base/sandbox.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace base::sandbox {

Result<std::filesystem::path> root() {
  const char* value = std::getenv(std::string(kRootVariable).c_str());
  if (value == nullptr || *value == '\0') {
    return fail(Error::invalid_input(
        "ZORV_SANDBOX_ROOT is not set: this build runs only inside a sandbox root, because "
        "several of the system tools it drives are real tools on this machine"));
  }
  std::filesystem::path path(value);
  if (path.is_relative()) {
    return fail(Error::invalid_input("ZORV_SANDBOX_ROOT must be an absolute path, not \"" +
                                     path.string() + "\""));
  }
  std::error_code ec;
  // Links and dots are resolved first, so that "/tmp/.." is seen as "/" and refused.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) canonical = path.lexically_normal();
  if (canonical == "/" || canonical.empty()) {
    return fail(Error::invalid_input("ZORV_SANDBOX_ROOT must not be \"/\""));
  }
  if (!std::filesystem::is_directory(canonical, ec)) {
    return fail(Error::not_found("ZORV_SANDBOX_ROOT \"" + path.string() + "\" is not a folder"));
  }
  return canonical;
}

Result<void> check_root() {
  TRY(root());
  return {};
}

std::filesystem::path system_path(std::string_view mac_path) {
  auto base = root();
  if (!base) {
    std::fprintf(stderr, "%s\n", base.error().message.c_str());
    std::abort();
  }
  std::filesystem::path relative(mac_path);
  // With its leading slash kept, the path would replace the base in the join below.
  relative = relative.relative_path();
  return *base / relative;
}

std::filesystem::path user_temp_dir() {
  return system_path("/var/folders/" + std::to_string(::geteuid()) + "/T");
}

std::filesystem::path mac_path(const std::filesystem::path& host_path) {
  auto base = root();
  if (!base) return host_path;
  std::filesystem::path normal = host_path.lexically_normal();
  auto rel = normal.lexically_relative(*base);
  // The comparison goes by component: against "/r", "/r-other/x" gives "../r-other/x" and is
  // returned unchanged.
  if (rel.empty() || *rel.begin() == "..") return host_path;
  if (rel == ".") return "/";
  return std::filesystem::path("/") / rel;
}

}  // namespace base::sandbox
