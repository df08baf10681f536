// The shell's self-updater facility: it fetches the JSON update manifest from the configured
// HTTPS endpoint, compares the manifest's version with the running one, streams the package
// down, checks its minisign signature against the configured public key, and installs it by
// swapping the application bundle for the package's one in a single step. `Updater` is the
// seam the update manager uses; `SandboxUpdater` is this build's implementation, which
// replaces the bundle inside the sandbox root. Every call blocks; one update flow uses an
// updater at a time, from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/net/http_client.h"
#include "base/result.h"

namespace zorv_cli_lib::updater {

template <typename T>
using UpdaterResult = base::Result<T, std::string>;

// The manifest's key for this build's packages.
inline constexpr std::string_view kTargetPlatform = "darwin-x86_64";
inline constexpr std::string_view kBundlePath = "/Applications/zorv-cli.app";
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::chrono::seconds kManifestTimeout{30};
inline constexpr std::chrono::minutes kDownloadTimeout{30};

// The facility's text when the build (or the stand-in's settings) names no update endpoint or
// no public key: updates are then not configured at all, which is not a failure of a check.
inline constexpr std::string_view kNotConfiguredText = "这个版本没有配置应用更新（缺少{}）";
inline constexpr std::string_view kNoEndpointPart = "更新地址";
inline constexpr std::string_view kNoPublicKeyPart = "更新公钥";

// The package download is refused beyond this size: a bundle is far smaller (the core it
// ships is at most 256 MiB), and the package is held in memory until it is verified.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;

// What installing may unpack: a package that declares or holds more is refused before (or as
// soon as) it passes the bound, and the staging folder is removed. Generous for a bundle.
struct UnpackLimits {
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
  std::size_t max_entries = 100000;
};

struct Config {
  // The manifest's HTTPS address; empty when the build has none.
  std::string endpoint;
  // Base64 of the minisign public key file; empty when the build has none.
  std::string public_key;
  std::string current_version;
  std::string target = std::string(kTargetPlatform);
  // The installed bundle, as its macOS path (mapped into the sandbox root).
  std::string bundle = std::string(kBundlePath);
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  UnpackLimits unpack_limits;

  // Both the endpoint and the public key are set (whether they are usable is the facility's
  // to say).
  bool updates_configured() const { return !endpoint.empty() && !public_key.empty(); }
};

// An update the manifest announced.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // HTTPS address of the package
  std::string signature;  // Base64 of the package's ".minisig" file
};

// Called for every chunk received: its length and the announced total, when the server sent
// one.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // Nothing when the manifest's version is not newer than the running one.
  virtual UpdaterResult<std::optional<Update>> check() = 0;
  virtual UpdaterResult<std::string> download(const Update& update, const ChunkCallback& on_chunk,
                                              std::stop_token stop) = 0;
  virtual UpdaterResult<void> verify(const Update& update, std::string_view package) = 0;
  virtual UpdaterResult<void> install(const Update& update, std::string_view package) = 0;
};

class SandboxUpdater final : public Updater {
 public:
  // Fails when the build has no endpoint or no usable public key.
  static UpdaterResult<std::unique_ptr<Updater>> create(Config config, fetch::Client client);

  UpdaterResult<std::optional<Update>> check() override;
  UpdaterResult<std::string> download(const Update& update, const ChunkCallback& on_chunk,
                                      std::stop_token stop) override;
  UpdaterResult<void> verify(const Update& update, std::string_view package) override;
  // The package is a gzip-compressed tar archive holding the bundle folder under the
  // installed bundle's name.
  UpdaterResult<void> install(const Update& update, std::string_view package) override;

 private:
  SandboxUpdater(Config config, fetch::Client client)
      : m_config(std::move(config)), m_client(std::move(client)) {}
  Config m_config;
  fetch::Client m_client;
};

// Where this build's stand-in keeps its shell configuration of the updater: a JSON object
// whose "endpoint" and "public_key" take the place of the build settings (a sandbox serves
// its own update server). Absent on an ordinary system.
inline constexpr std::string_view kStandInSettingsPath = "/var/db/zorv-standin/updater.json";

// The updater configuration of this build: the build settings ZORV_UPDATE_ENDPOINT and
// ZORV_UPDATE_PUBKEY, or what the stand-in's settings file names.
Config configured(std::string current_version);

// Reads a manifest: "version", optional "notes" and "pub_date", and the package's "url" and
// "signature" under "platforms"/`target`, or at the top level.
UpdaterResult<Update> parse_manifest(std::string_view text, std::string_view target);

// Orders "MAJOR.MINOR.PATCH" versions with an optional "-prerelease" and "+build" (a leading
// "v" is allowed), as semantic versioning does; nothing when either does not read.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

}  // namespace zorv_cli_lib::updater
