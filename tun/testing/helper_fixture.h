// Test support for the tunnel client's tests: the build's identity installed once per
// process (its team matches the build's signatures), and the scripted helper in process, as a
// program started directly, or as the helper job that the launchd stand-in starts on the
// service socket, from a copy in the sandbox's bundle.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/process.h"
#include "base/testing/eventually.h"
#include "sim/testing/sandbox.h"
#include "tun/testing/fake_helper.h"

namespace zorv_tun::testing {

inline constexpr std::string_view kService = "com.zorv.cli.helper";

// Installs the product identity with this build's values (once per process).
void install_build_identity();

// The helper plist in the sandbox's bundle, and the scripted helper program copied to the
// bundle's helper path (signed as the helper unless `identifier` says otherwise; an empty
// identifier leaves the copy unsigned). Points the service-management stand-in at the
// sandbox's bundle.
void install_fake_helper_in_bundle(const zorv_sim::testing::SandboxEnv& sandbox,
                                   std::optional<std::string> identifier = "zorv-cli-helper",
                                   const std::optional<std::string>& team = std::nullopt);
std::filesystem::path bundle_helper_path(const zorv_sim::testing::SandboxEnv& sandbox);
// The scripted helper program as the build made it (signed as the helper).
std::filesystem::path fake_helper_program();

// Re-signs a program copy with the build's key (the signer program of the build).
void sign_copy(const std::filesystem::path& path, const std::string& identifier,
               const std::string& team);

// The scripted helper program run directly (it binds the service socket itself); killed and
// reaped when the object goes.
class HelperProcess {
 public:
  explicit HelperProcess(const std::filesystem::path& program);
  ~HelperProcess();
  pid_t pid() const { return m_child ? m_child->pid() : -1; }
  bool started() const { return m_child.has_value(); }

 private:
  std::optional<base::Child> m_child;
};

using base::eventually;

}  // namespace zorv_tun::testing
