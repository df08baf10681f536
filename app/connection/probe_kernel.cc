/*
 * Derives a reduced configuration from a profile, runs a core on it until its controller answers,
 * and removes both process and file afterwards. start() picks the ports and the secret, lets
 * probe_config() build the JSON, writes it to the staging folder, spawns the core and polls it.
 * The file path and the child are stored in the ProbeKernel as soon as each exists, so an early
 * return cleans up through the destructor. stop_left_probes() recognises cores of an earlier run
 * by their staged file, so it has to run before this run starts a probe, which it would otherwise
 * kill.
 */
#include "app/connection/probe_kernel.h"

#include <fmt/format.h>
#include <signal.h>

#include <cstring>
#include <system_error>

#include "app/connection/clash_api.h"
#include "app/connection/proxy_runtime.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/fsutil.h"
#include "base/log.h"
#include "base/net/socket.h"

namespace zorv_cli_lib::probe_kernel {
namespace {

constexpr int kFreePortTries = 10;
constexpr const char* kLogTarget = "zorv_cli_lib::probe_kernel";
constexpr const char* kLeftProbeLog = "清理上次遗留的测速内核 pid={}";

// Prefers the system's wording for an errno, for example "No such file or directory" for ENOENT,
// and falls back to the error's own message when the errno is 0.
std::string system_text(const base::Error& error) {
  if (error.sys_errno != 0) return std::strerror(error.sys_errno);
  return error.message;
}

bool is_string_member(const base::json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

std::uint16_t free_port() {
  const auto port = base::net::free_loopback_port();
  return port ? *port : 0;
}

// The source is a parameter so that a test can script the ports. The fallback is not checked for
// being free: if 5000 is to be avoided and no try succeeds, the result is 5001.
std::uint16_t free_port_except(std::uint16_t port, const std::function<std::uint16_t()>& source) {
  for (int i = 0; i < kFreePortTries; ++i) {
    const std::uint16_t candidate = source();
    if (candidate != 0 && candidate != port) return candidate;
  }
  return static_cast<std::uint16_t>(port + 1);
}

std::uint16_t free_port_except(std::uint16_t port) { return free_port_except(port, free_port); }

std::string random_hex() { return base::hex_lower(base::random_bytes(8)); }

base::Result<base::json, std::string> probe_config(const base::json& profile,
                                                   std::uint16_t mixed_port,
                                                   std::uint16_t clash_port,
                                                   const std::string& secret) {
  // Stays null when the profile is not an object or "outbounds" is absent or not an array; those
  // cases share one error with the empty array.
  const base::json* outbounds = nullptr;
  if (profile.is_object()) {
    if (auto it = profile.find("outbounds"); it != profile.end() && it->is_array()) {
      outbounds = &*it;
    }
  }
  if (outbounds == nullptr || outbounds->empty()) return base::fail(std::string(kNoOutbounds));

  const base::json* chosen = nullptr;
  // Takes the first outbound that is not direct and has a string tag. A missing or non-string type
  // counts as not direct, and untagged entries are passed over because the route can only name a
  // tag.
  for (const auto& outbound : *outbounds) {
    const bool direct = outbound.is_object() && outbound.contains("type") &&
                        outbound["type"].is_string() && outbound["type"] == "direct";
    if (!direct && is_string_member(outbound, "tag")) {
      chosen = &outbound;
      break;
    }
  }
  // With no such outbound the first one is used, even a direct one. The array is known to be
  // non-empty here, but this entry may lack a tag, hence the check that follows.
  if (chosen == nullptr) chosen = &outbounds->front();
  if (!is_string_member(*chosen, "tag")) return base::fail(std::string(kNoTag));

  // The profile's own "final" and rules are left out, so traffic goes to the chosen outbound; only
  // the domain resolver is carried over.
  base::json route = {{"final", (*chosen)["tag"]}};
  if (auto it = profile.find("route"); it != profile.end() && it->is_object()) {
    if (auto resolver = it->find("default_domain_resolver"); resolver != it->end()) {
      route["default_domain_resolver"] = *resolver;
    }
  }

  base::json config = {
      {"experimental",
       {{"clash_api",
         {{"external_controller", fmt::format("127.0.0.1:{}", clash_port)}, {"secret", secret}}}}},
      {"inbounds", base::json::array({{{"listen", "127.0.0.1"},
                                       {"listen_port", mixed_port},
                                       {"tag", kInboundTag},
                                       {"type", "mixed"}}})},
      {"log", {{"level", "warn"}, {"timestamp", false}}},
      {"outbounds", *outbounds},
      {"route", std::move(route)},
  };
  // Other DNS settings are dropped. A section with only "strategy" yields no "dns" key at all,
  // while an empty "servers" array is still copied and keeps the section.
  if (auto dns = profile.find("dns"); dns != profile.end() && dns->is_object()) {
    base::json kept = base::json::object();
    for (const char* key : {"servers", "final"}) {
      if (auto it = dns->find(key); it != dns->end()) kept[key] = *it;
    }
    if (!kept.empty()) config["dns"] = std::move(kept);
  }
  return config;
}

base::Result<ProbeKernel, std::string> ProbeKernel::start(
    const std::filesystem::path& data_dir, const std::filesystem::path& core_path,
    const fetch::Client& client, const base::json& profile,
    const std::shared_ptr<base::Clock>& clock) {
  const std::uint16_t mixed_port = free_port();
  // The core listens on both ports at once, so they must differ.
  const std::uint16_t clash_port = free_port_except(mixed_port);
  const std::string secret = random_secret();
  // Built before the disk is touched, so an unusable profile leaves neither folder nor file.
  auto config = probe_config(profile, mixed_port, clash_port, secret);
  if (!config) return base::fail(std::move(config.error()));

  const auto staging = data_dir / kStagingDir;
  // Owner-only access, because the files inside carry the controller secret and the profile's
  // outbounds.
  if (auto made = base::create_dir_with_mode(staging, 0700); !made) {
    return base::fail(fmt::format(kStagingFailed, system_text(made.error())));
  }

  ProbeKernel probe;
  probe.m_secret = secret;
  probe.m_address = fmt::format("127.0.0.1:{}", clash_port);
  // The random part keeps simultaneous probes apart; the "probe-" prefix and ".json" suffix are
  // what stop_left_probes() looks for.
  probe.m_config_path = staging / ("probe-" + random_hex() + ".json");
  if (auto written = fsutil::write_json(probe.m_config_path, *config); !written) {
    probe.m_config_path.clear();  // nothing to delete: the write leaves no file behind
    return base::fail(fmt::format(kWriteFailed, system_text(written.error())));
  }

  base::Command command;
  // stop_left_probes() finds a left core by this command line, so a change to its form must be
  // made there too.
  command.argv = {core_path.string(), "run", "-c", probe.m_config_path.string()};
  command.in = base::Stdio::null();
  command.out = base::Stdio::null();
  command.err = base::Stdio::null();
  // Out of the application's process group, as the main core (see proxy_runtime.cc).
  command.session = base::Session::kNew;
  auto child = base::Child::spawn(command);
  if (!child) {
    // `probe` deletes the file as it goes.
    return base::fail(fmt::format(kSpawnFailed, core_path.string(), system_text(child.error())));
  }
  probe.m_child = std::move(*child);

  const auto deadline = clock->now() + kReadyDeadline;
  for (;;) {
    // Checked before the controller is asked, so a core that has died is reported at once instead
    // of after the full deadline.
    auto ended = probe.m_child->try_wait();
    if (ended && ended->has_value()) return base::fail(std::string(kExitedAtOnce));
    if (connection::clash_version(client, probe.m_address, probe.m_secret)) return probe;
    // Tested only after a failed attempt, so the controller is asked at least once. At 200 ms per
    // poll, 8 s allow about 40 sleeps.
    if (clock->now() >= deadline) return base::fail(std::string(kNotReady));
    clock->sleep_for(kReadyPoll);
  }
}

// The path and the child are exchanged, not just moved: a moved-from optional still holds a value,
// and the destructor of the old object would act on a process and file it no longer owns.
ProbeKernel::ProbeKernel(ProbeKernel&& other) noexcept
    : m_config_path(std::exchange(other.m_config_path, {})),
      m_child(std::exchange(other.m_child, std::nullopt)),
      m_address(std::move(other.m_address)),
      m_secret(std::move(other.m_secret)) {}

ProbeKernel& ProbeKernel::operator=(ProbeKernel&& other) noexcept {
  if (this != &other) {
    // Ends the process held so far before its handle is overwritten. The self-assignment check
    // keeps this from killing the very probe being kept.
    cleanup();
    m_config_path = std::exchange(other.m_config_path, {});
    m_child = std::exchange(other.m_child, std::nullopt);
    m_address = std::move(other.m_address);
    m_secret = std::move(other.m_secret);
  }
  return *this;
}

ProbeKernel::~ProbeKernel() { cleanup(); }

void ProbeKernel::cleanup() {
  // Emptying m_child first makes a second call skip the kill. Waiting after the kill reaps the
  // process, so no zombie stays behind.
  if (auto child = std::exchange(m_child, std::nullopt)) {
    (void)child->kill(SIGKILL);
    (void)child->wait();
  }
  if (!m_config_path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(m_config_path, ignored);
  }
}

void stop_left_probes(const std::filesystem::path& data_dir,
                      const std::filesystem::path& core_path) {
  // With an error code the iterator does not throw, so a missing staging folder simply means no
  // iterations.
  std::error_code error;
  for (std::filesystem::directory_iterator it(data_dir / kStagingDir, error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code status_error;
    // is_regular_file() follows links, so symlinks need their own check to be skipped.
    if (!it->is_regular_file(status_error) || it->is_symlink(status_error) ||
        name.rfind("probe-", 0) != 0 || it->path().extension() != ".json") {
      continue;
    }
    // The processes are stopped before the file is removed, since the file name is the only trace
    // that leads to them.
    for (const pid_t pid :
         proxy_runtime::processes_running(core_path.string(), it->path().string())) {
      base::log::warn(kLogTarget, kLeftProbeLog, pid);
      ::kill(pid, SIGKILL);
    }
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace zorv_cli_lib::probe_kernel
