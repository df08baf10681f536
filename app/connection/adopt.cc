// Start-up: what an earlier run left behind in system-proxy mode, and adoption of a tunnel
// that the helper kept running while the application was away, with its core's node.
#include "app/connection/clash_api.h"
#include "app/connection/manager.h"
#include "app/connection/manager_impl.h"
#include "app/connection/proxy_runtime.h"
#include "sysproxy/controller.h"

namespace zorv_cli_lib::connection {

void ConnectionManager::recover_leftovers() {
  m_proxy->recover_on_startup();
  m_runtime->cleanup_stale();
}

std::optional<ConnectionSnapshot> ConnectionManager::adopt_existing(
    std::optional<ActiveProfile> active) {
  if (!std::holds_alternative<Idle>(state_copy())) return std::nullopt;
  // The helper is asked without any lock: a connect the user starts meanwhile wins, since the
  // state is taken over only if it is still idle afterwards.
  auto status = on_blocking([this] { return m_tun->status(); });
  if (!status || !status->pid) return std::nullopt;
  if (!install_adopted(*status->pid, std::move(active), Idle{})) return std::nullopt;
  emit();

  auto api = m_tun->clash_api();
  if (!api) return snapshot();
  std::optional<std::pair<std::string, std::optional<std::string>>> found;
  if (std::optional<std::string> group = selector()) {
    if (auto member = clash_get_selector(m_http, api->address, api->secret, *group);
        member && *member) {
      found.emplace(*group, **member);
    }
  } else {
    found = running_selector(m_http, api->address, api->secret);
  }
  if (found) {
    {
      std::lock_guard lock(m_inner_mutex);
      m_inner.selector = found->first;
      m_inner.selected_node = found->second;
      if (auto* connected = std::get_if<Connected>(&m_inner.state)) connected->node = found->second;
    }
    emit();
  }
  return snapshot();
}

}  // namespace zorv_cli_lib::connection
