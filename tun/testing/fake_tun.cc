#include "tun/testing/fake_tun.h"

#include <fmt/format.h>
#include <signal.h>

#include <ctime>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/net/socket.h"

namespace zorv_tun::testing {

using backend::TunError;
using backend::TunErrorCode;
using backend::TunResult;
using session::TunState;

namespace {

std::string rfc3339_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

std::uint16_t free_loopback_port() {
  auto port = base::net::free_loopback_port();
  return port ? *port : 0;
}

TunResult<privilege::HelperStatus> FakeBackend::ensure_available() {
  std::lock_guard lock(m_mutex);
  ++m_calls;
  return m_result;
}

void FakeBackend::set_availability(TunResult<privilege::HelperStatus> result) {
  std::lock_guard lock(m_mutex);
  m_result = std::move(result);
}

int FakeBackend::calls() {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

FakeTunSession::FakeTunSession(std::filesystem::path core, std::filesystem::path work_dir)
    : m_core(std::move(core)), m_work_dir(std::move(work_dir)) {}

FakeTunSession::~FakeTunSession() {
  std::lock_guard lock(m_mutex);
  stop_core_locked();
}

void FakeTunSession::record(std::string call) {
  std::lock_guard lock(m_mutex);
  m_calls.push_back(std::move(call));
}

void FakeTunSession::stop_core_locked() {
  if (m_child) {
    (void)m_child->kill(SIGKILL);
    (void)m_child->wait();
    m_child.reset();
  }
  m_pid.reset();
  m_api.reset();
  m_since.clear();
}

TunState FakeTunSession::status() {
  std::optional<std::uint32_t> ended;
  session::StateObserver observer;
  TunState state;
  {
    std::lock_guard lock(m_mutex);
    if (m_child) {
      auto exited = m_child->try_wait();
      if (!exited || *exited) {
        ended = m_pid;
        m_child.reset();
        m_pid.reset();
        m_api.reset();
        m_since.clear();
        observer = m_observer;
      }
    }
    if (m_pid) {
      state = TunState::connected(*m_pid);
    } else if (m_external_pid) {
      state = TunState::connected(*m_external_pid);
    }
  }
  if (ended && observer) {
    observer(TunState::connected(*ended), TunState::not_connected(), "runtime_exited");
  }
  return state;
}

bool FakeTunSession::is_launching() {
  std::lock_guard lock(m_mutex);
  return m_launching.has_value();
}

std::optional<std::string> FakeTunSession::connected_since() {
  if (!status().is_connected()) return std::nullopt;
  std::lock_guard lock(m_mutex);
  const std::string& since = m_pid ? m_since : m_external_since;
  if (since.empty()) return std::nullopt;
  return since;
}

std::optional<backend::ClashApi> FakeTunSession::clash_api() {
  if (!status().is_connected()) return std::nullopt;
  std::lock_guard lock(m_mutex);
  return m_api;
}

session::LaunchSlot FakeTunSession::begin_launch(std::string_view config_id) {
  std::lock_guard lock(m_mutex);
  m_calls.push_back(fmt::format("begin_launch {}", config_id));
  m_launching = ++m_generation;
  return session::LaunchSlot(this, m_generation);
}

TunResult<session::Started> FakeTunSession::launch_registered(session::LaunchSlot& slot,
                                                              std::string config,
                                                              session::TunLaunchMeta meta) {
  std::unique_lock lock(m_mutex);
  m_calls.push_back("start");
  m_meta = meta;
  m_config = config;
  if (m_launching != slot.generation()) {
    return base::fail(TunError::make(TunErrorCode::kCancelled, "这次连接已被新的操作取消"));
  }
  if (m_launch_error) return base::fail(*m_launch_error);

  auto parsed = base::parse_json(config);
  if (!parsed)
    return base::fail(TunError::make(TunErrorCode::kConfigInvalid, parsed.error().message));
  base::json core_config = std::move(*parsed);
  std::uint16_t port = free_loopback_port();
  std::string secret = base::hex_lower(base::random_bytes(16));
  core_config["experimental"]["clash_api"] = {
      {"external_controller", fmt::format("127.0.0.1:{}", port)}, {"secret", secret}};
  auto text = base::dump_pretty(core_config);
  std::filesystem::path path = m_work_dir / fmt::format("tun-{}.json", slot.generation());
  if (!text || !base::write_file(path, *text)) {
    return base::fail(TunError::make(TunErrorCode::kInternal, "写隧道配置失败"));
  }
  base::Command command;
  command.argv = {m_core.string(), "run", "-c", path.string()};
  command.out = base::Stdio::null();
  command.err = base::Stdio::null();
  auto child = base::Child::spawn(command);
  if (!child)
    return base::fail(TunError::make(TunErrorCode::kTunStartFailed, child.error().message));

  stop_core_locked();
  m_pid = static_cast<std::uint32_t>(child->pid());
  m_child.emplace(std::move(*child));
  std::uint16_t reported = m_dead_controller ? free_loopback_port() : port;
  m_api = backend::ClashApi{fmt::format("127.0.0.1:{}", reported), secret};
  m_since = rfc3339_now();
  m_launching.reset();
  slot.commit();
  return session::Started{*m_api, *m_pid};
}

TunResult<void> FakeTunSession::stop_with_deadline(std::chrono::milliseconds deadline) {
  std::lock_guard lock(m_mutex);
  m_calls.push_back(fmt::format("stop {}", deadline.count()));
  if (m_stop_error) return base::fail(*m_stop_error);
  m_launching.reset();
  stop_core_locked();
  m_external_pid.reset();
  return {};
}

TunResult<void> FakeTunSession::restore_dns() {
  record("restore_dns");
  return {};
}

TunResult<void> FakeTunSession::flush_dns() {
  record("flush_dns");
  return {};
}

void FakeTunSession::set_state_observer(session::StateObserver observer) {
  std::lock_guard lock(m_mutex);
  m_observer = std::move(observer);
}

void FakeTunSession::release_launch(std::uint64_t generation) {
  std::lock_guard lock(m_mutex);
  if (m_launching == generation) m_launching.reset();
}

void FakeTunSession::fail_launch(std::optional<TunError> error) {
  std::lock_guard lock(m_mutex);
  m_launch_error = std::move(error);
}

void FakeTunSession::fail_stop(std::optional<TunError> error) {
  std::lock_guard lock(m_mutex);
  m_stop_error = std::move(error);
}

void FakeTunSession::report_dead_controller(bool on) {
  std::lock_guard lock(m_mutex);
  m_dead_controller = on;
}

void FakeTunSession::set_external_tunnel(std::optional<std::uint32_t> pid, std::string since) {
  std::lock_guard lock(m_mutex);
  m_external_pid = pid;
  m_external_since = std::move(since);
}

void FakeTunSession::kill_core() {
  std::lock_guard lock(m_mutex);
  if (m_child) {
    (void)m_child->kill(SIGKILL);
    // Reaped here so that the next status check sees the tunnel gone at once.
    (void)m_child->wait();
  }
}

std::vector<std::string> FakeTunSession::calls() {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

std::optional<session::TunLaunchMeta> FakeTunSession::last_meta() {
  std::lock_guard lock(m_mutex);
  return m_meta;
}

std::string FakeTunSession::last_config() {
  std::lock_guard lock(m_mutex);
  return m_config;
}

std::optional<updater::RefreshRefusal> FakeHelperRefresh::ensure_current_for_connect() {
  std::lock_guard lock(m_mutex);
  ++m_calls;
  return m_refusal;
}

void FakeHelperRefresh::refuse(std::optional<updater::RefreshRefusal> refusal) {
  std::lock_guard lock(m_mutex);
  m_refusal = std::move(refusal);
}

int FakeHelperRefresh::calls() {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

}  // namespace zorv_tun::testing
