#include "tun/testing/helper_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "base/fs.h"
#include "platform/xpc.h"
#include "zorv/build_identity.h"

namespace zorv_tun::testing {

namespace fs = std::filesystem;

void install_build_identity() {
  static std::once_flag once;
  std::call_once(once, [] { (void)identity::install(zorv_build::kProductIdentity); });
}

fs::path bundle_helper_path(const zorv_sim::testing::SandboxEnv& sandbox) {
  return sandbox.root() / "Applications/zorv-cli.app/Contents/MacOS/zorv-cli-helper";
}

fs::path fake_helper_program() { return ZORV_FAKE_HELPER; }

void sign_copy(const fs::path& path, const std::string& identifier, const std::string& team) {
  base::Command command;
  command.argv = {ZORV_CODESIGN_TOOL, "sign", path.string(), identifier, team, ZORV_SIGNING_KEY};
  auto out = base::run(command);
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().message);
}

void install_fake_helper_in_bundle(const zorv_sim::testing::SandboxEnv& sandbox,
                                   std::optional<std::string> identifier,
                                   const std::optional<std::string>& team) {
  const fs::path bundle = sandbox.root() / "Applications/zorv-cli.app";
  const fs::path daemons = bundle / "Contents/Library/LaunchDaemons";
  fs::create_directories(daemons);
  fs::create_directories(bundle / "Contents/MacOS");
  // The sandbox's bundle files are hard links to the build's bundle: every file here is
  // replaced through a new name and a rename, never written through the link.
  const fs::path plist = daemons / "com.zorv.cli.helper.plist";
  const fs::path plist_temp = plist.string() + ".new";
  ASSERT_TRUE(
      base::write_file(plist_temp,
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                       "<dict>\n\t<key>Label</key>\n\t<string>com.zorv.cli.helper</string>\n"
                       "\t<key>BundleProgram</key>\n"
                       "\t<string>Contents/MacOS/zorv-cli-helper</string>\n"
                       "\t<key>MachServices</key>\n\t<dict>\n"
                       "\t\t<key>com.zorv.cli.helper</key>\n\t\t<true/>\n\t</dict>\n"
                       "</dict>\n</plist>\n",
                       0644));
  fs::rename(plist_temp, plist);
  const fs::path helper = bundle_helper_path(sandbox);
  const fs::path temp = helper.string() + ".new";
  fs::copy_file(ZORV_FAKE_HELPER, temp, fs::copy_options::overwrite_existing);
  fs::rename(temp, helper);
  if (identifier && !identifier->empty()) {
    sign_copy(helper, *identifier, team.value_or(std::string(identity::team_id())));
  } else if (identifier) {
    // Unsigned: the program as linked, without the block the build appended.
    base::Command strip;
    ASSERT_TRUE(fs::exists(helper));
    auto bytes = base::read_file(helper);
    ASSERT_TRUE(bytes);
    const auto at = bytes->rfind("{\"code_sha256\"");
    ASSERT_NE(at, std::string::npos);
    ASSERT_TRUE(base::write_file(temp, bytes->substr(0, at), 0755));
    fs::rename(temp, helper);
  }
  sandbox.set_knobs("smappservice", {{"bundle", bundle.string()}});
}

HelperProcess::HelperProcess(const fs::path& program) {
  // A socket file left by an earlier helper would end the wait below before this one listens.
  const fs::path socket = platform::xpc::socket_path(kService);
  std::error_code ec;
  fs::remove(socket, ec);
  base::Command command;
  command.argv = {program.string()};
  command.out = base::Stdio::null();
  command.err = base::Stdio::inherit();
  auto child = base::Child::spawn(command);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return;
  }
  m_child = std::move(*child);
  if (!eventually([&] { return fs::exists(socket); })) ADD_FAILURE() << "no helper socket";
}

HelperProcess::~HelperProcess() {
  if (!m_child) return;
  (void)m_child->kill(SIGTERM);
  (void)m_child->wait();
}

}  // namespace zorv_tun::testing
