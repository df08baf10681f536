/*
 * Assembles the application's shared state in dependency order: storage, secrets, HTTP client and
 * settings come first, then the tunnel parts, and last the connection manager that works over
 * them. A failed store or HTTP client ends the assembly with its error, while a keychain that does
 * not open is swapped for one that refuses its calls, so the start goes on. The manager and the
 * returned state share the tunnel session, helper updater and HTTP client, which is why the last
 * steps copy first and move afterwards.
 */
#include "app/shell/state.h"

#include <fmt/format.h>

#include <cstdlib>

#include "app/connection/probe_kernel.h"
#include "base/fs.h"
#include "base/fsutil.h"
#include "base/log.h"
#include "base/sandbox.h"
#include "platform/keychain.h"
#include "sysproxy/backend.h"
#include "sysproxy/controller.h"
#include "sysproxy/guard_launch.h"

namespace zorv_cli_lib::state {

namespace {

inline constexpr std::string_view kStagingDir = "staging";
constexpr std::string_view kClientInitHint = "重启应用再试。";

// The keychain of this machine; a keychain that cannot be opened refuses every call with its
// reason, like the encrypted file does.
class UnavailableKeychain final : public zorv_platform::Keychain {
 public:
  base::Result<std::string, zorv_platform::OSStatus> find_generic_password(
      std::string_view, std::string_view) override {
    return base::fail(zorv_platform::kErrSecNotAvailable);
  }
  zorv_platform::OSStatus set_generic_password(std::string_view, std::string_view,
                                               std::string_view) override {
    return zorv_platform::kErrSecNotAvailable;
  }
  zorv_platform::OSStatus delete_generic_password(std::string_view, std::string_view) override {
    return zorv_platform::kErrSecNotAvailable;
  }
};

// A failed open is turned into an object instead of an error, so the failure shows at the first
// lookup, write or delete and not at start-up.
std::shared_ptr<zorv_platform::Keychain> system_keychain() {
  auto opened = zorv_platform::FileKeychain::open_default();
  if (opened) return *opened;
  return std::make_shared<UnavailableKeychain>();
}

}  // namespace

std::filesystem::path proxy_data_dir(const std::filesystem::path& app_data_dir) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return app_data_dir / ".zorv-cli";
  return std::filesystem::path(home) / ".zorv-cli";
}

AppResult<fetch::Client> http_client() {
  // An absent, empty or unusable roots file falls through to the default client below; the
  // unusable one is also logged. Extra roots therefore cannot stop the start.
  auto roots = base::read_file(base::sandbox::system_path(kTrustedRootsPath));
  if (roots && !roots->empty()) {
    auto made = fetch::Client::create(fetch::Client::Options{std::move(*roots)});
    if (made) return std::move(*made);
    base::log::warn("zorv_cli_lib::state", "附加的受信任证书读不了，只用系统根证书：{}",
                    made.error().message);
  }
  auto made = fetch::client();
  if (!made) {
    return base::fail(
        AppError::make("INTERNAL", fmt::format("初始化网络客户端失败：{}", made.error().message))
            .with_hint(std::string(kClientInitHint)));
  }
  return std::move(made).value();
}

AppResult<std::shared_ptr<AppState>> AppState::create(
    const std::filesystem::path& data_dir, std::string_view identifier,
    const std::filesystem::path& core_path, const std::function<TunnelParts()>& make_tunnel,
    base::Runtime& runtime) {
  auto store = TRY(store::Store::create(data_dir));
  // A probe core that a killed run left measuring is found through its staged file: it goes
  // before the folder does.
  probe_kernel::stop_left_probes(data_dir, core_path);
  (void)fsutil::remove_dir_if_exists(data_dir / kStagingDir);
  auto secrets = secrets::open(data_dir, identifier, system_keychain());
  auto http = TRY(http_client());
  auto settings = app_settings::SettingsStore::load(data_dir);

  TunnelParts tunnel = make_tunnel();

  auto proxy_runtime =
      std::make_shared<proxy_runtime::ProxyRuntime>(core_path, data_dir, runtime.shared_clock());
  auto controller = proxy::ProxyController::with_backend(
      proxy_data_dir(data_dir), std::make_unique<proxy::macos::MacProxy>(),
      [clock = runtime.shared_clock()] { return proxy::guard_launch::ensure_running(*clock); });
  // The session, HTTP client and helper updater are copied here because the state below takes the
  // same objects by move; moving them now would leave the state with empty ones.
  auto manager = connection::ConnectionManager::create(connection::ConnectionManager::Deps{
      .tun = tunnel.session,
      .http = http,
      .runtime = proxy_runtime,
      .proxy = controller,
      .helper_refresh = tunnel.helper_updater,
      .runtime_pools = &runtime,
  });
  // Must come before the state is built: `manager` is moved into it and is null afterwards.
  manager->install_session_observer();

  // The initialisers follow the members' declaration order, as C++ requires. The profile lock and
  // the quitting flag are left out and keep their defaults. The run time is held as a plain
  // pointer, so it has to outlive the state.
  auto state = std::shared_ptr<AppState>(new AppState{
      .data_dir = data_dir,
      .core_path = core_path,
      .store = std::move(store),
      .settings = std::move(settings),
      .secrets = std::move(secrets),
      .http = std::move(http),
      .connection = std::move(manager),
      .tun_session = std::move(tunnel.session),
      .helper_updater = std::move(tunnel.helper_updater),
      .spawn_helper_background = std::move(tunnel.spawn_background),
      .runtime = &runtime,
  });
  return state;
}

}  // namespace zorv_cli_lib::state
