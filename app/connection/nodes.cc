// Node bookkeeping, the live switch, probes, the verification after a connect and the wake
// probe.
#include <fmt/format.h>

#include <algorithm>

#include "app/connection/clash_api.h"
#include "app/connection/manager.h"
#include "app/connection/manager_impl.h"
#include "app/connection/speed.h"
#include "app/connection/texts.h"
#include "base/log.h"

namespace zorv_cli_lib::connection {

namespace {

constexpr std::string_view kCodeNoSelector = "NO_SELECTOR";
constexpr std::string_view kCodeSwitchFailed = "SWITCH_FAILED";
constexpr std::string_view kCodeNotRunning = "NOT_RUNNING";
constexpr std::string_view kCodeUnreachable = "NODE_UNREACHABLE";

// The third field, the reason, stays empty; callers format the cause into the message instead.
AppError node_error(std::string_view code, std::string message, std::string_view hint = {}) {
  return AppError{code, std::move(message), {}, std::string(hint)};
}

// Tags with a full stop or a colon may name a server; they stay out of the log.
std::string loggable_tag(const std::string& tag) {
  // The whole tag is replaced, not just the matching part; a plain tag such as "hk" passes
  // unchanged.
  if (tag.find_first_of(".:") != std::string::npos) return std::string(texts::kHiddenTag);
  return tag;
}

}  // namespace

std::optional<std::string> ConnectionManager::selected_node() {
  std::lock_guard lock(m_inner_mutex);
  return m_inner.selected_node;
}

// Changes the remembered choice only and leaves the node inside a Connected state alone. As in the
// two setters below, emit runs after the lock is released.
void ConnectionManager::select_node(const std::string& tag) {
  {
    std::lock_guard lock(m_inner_mutex);
    m_inner.selected_node = tag;
  }
  emit();
}

// Call this once the core has accepted the node. Both fields change under one lock, so no reader
// holding it sees them disagree.
void ConnectionManager::record_node(const std::string& tag) {
  {
    std::lock_guard lock(m_inner_mutex);
    m_inner.selected_node = tag;
    if (auto* connected = std::get_if<Connected>(&m_inner.state)) connected->node = tag;
  }
  emit();
}

void ConnectionManager::set_selected_node(std::optional<std::string> node) {
  {
    std::lock_guard lock(m_inner_mutex);
    // An unchanged value returns before emit, so repeated calls cause no repeated notifications.
    if (m_inner.selected_node == node) return;
    m_inner.selected_node = std::move(node);
  }
  emit();
}

// Returns nothing when there is no selector group, when the request fails, or when the answer
// names no member; callers cannot tell these apart.
std::optional<std::string> ConnectionManager::read_live_node(const std::string& address,
                                                             const std::string& secret) {
  std::optional<std::string> group = selector();
  if (!group) return std::nullopt;
  auto member = clash_get_selector(m_http, address, secret, *group);
  if (!member) return std::nullopt;
  return *member;
}

// The core's own answer wins over the remembered node, which is used only when the core gives
// none.
std::optional<std::string> ConnectionManager::current_node(const ClashApi& api) {
  if (auto live = read_live_node(api.address, api.secret)) return live;
  return selected_node();
}

// Talks to the core only: the remembered node and the state stay as they were, so a caller must
// follow success with record_node.
AppResult<void> ConnectionManager::switch_live(const std::string& address,
                                               const std::string& secret, const std::string& tag) {
  std::optional<std::string> group = selector();
  if (!group) return base::fail(node_error(kCodeNoSelector, std::string(texts::kNoSelectorMsg)));
  if (auto put = clash_put_selector(m_http, address, secret, *group, tag); !put) {
    return base::fail(node_error(
        kCodeSwitchFailed, fmt::format(texts::kSwitchFailedMsg, put.error()), texts::kSwitchHint));
  }
  // An accepted request is not taken as proof; the group is read back and must name the requested
  // tag.
  auto member = clash_get_selector(m_http, address, secret, *group);
  if (!member) {
    return base::fail(
        node_error(kCodeSwitchFailed, fmt::format(texts::kSwitchReadBackMsg, member.error())));
  }
  if (!*member || **member != tag) {
    return base::fail(
        node_error(kCodeSwitchFailed, std::string(texts::kSwitchNoEffectMsg), texts::kSwitchHint));
  }
  return {};
}

// Holds m_op_lock for the whole operation, so the state cannot be changed between the check and
// the switch by another operation that takes the same lock.
AppResult<ConnectionSnapshot> ConnectionManager::switch_node(const std::string& tag) {
  base::AsyncLock::Guard guard = m_op_lock.lock();
  // Without a connection the tag is only remembered, with no check that such a node exists.
  if (!std::holds_alternative<Connected>(state_copy())) {
    select_node(tag);
    return snapshot();
  }
  auto api = clash_api();
  if (!api) return base::fail(node_error(kCodeNotRunning, std::string(texts::kNotRunningMsg)));
  // Returns on failure before record_node, so the remembered node still matches what was in use.
  TRY_VOID(switch_live(api->address, api->secret, tag));
  base::log::info(texts::kTarget, texts::kSwitchLog, loggable_tag(tag));
  record_node(tag);
  return snapshot();
}

base::Result<std::uint64_t, std::string> ConnectionManager::probe_node_delay(
    const std::string& tag) {
  auto api = clash_api();
  if (!api) return base::fail(std::string(texts::kNoControllerText));
  return speed::delay(m_http, api->address, api->secret, tag);
}

std::optional<std::vector<std::string>> ConnectionManager::selector_members() {
  auto api = clash_api();
  if (!api) return std::nullopt;
  std::optional<std::string> group = selector();
  if (!group) return std::nullopt;
  return clash_selector_all(m_http, api->address, api->secret, *group);
}

// Returns the answering nodes, fastest first. If the tests finish as a=80, b=30, c=30, the result
// is b, c, a. No controller or no candidates gives an empty list.
std::vector<std::pair<std::string, std::uint64_t>> ConnectionManager::probe_reachable(
    std::vector<std::string> candidates) {
  std::vector<std::pair<std::string, std::uint64_t>> reachable;
  auto api = clash_api();
  if (!api || candidates.empty()) return reachable;

  // Up to four delay tests at a time, each finished test starting the next; results come
  // in finishing order, which the stable sort keeps among equal delays.
  const std::vector<std::string> tags = std::move(candidates);
  speed::delay_each(
      m_pools->blocking(), tags,
      [this, &api](const std::string& tag) {
        return speed::delay(m_http, api->address, api->secret, tag);
      },
      [&](std::size_t index, base::Result<std::uint64_t, std::string> result) {
        // Failed tests are dropped. The index refers to tags, because candidates has been moved
        // from.
        if (result) reachable.emplace_back(tags[index], *result);
      });
  std::stable_sort(reachable.begin(), reachable.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  return reachable;
}

// Tests the node in use twice, then tries the others by delay and keeps the first that accepts a
// switch. An empty allowed list means no restriction.
AppResult<void> ConnectionManager::verify_connected_node(const std::string& address,
                                                         const std::string& secret,
                                                         const std::vector<std::string>& allowed) {
  std::optional<std::string> node = read_live_node(address, secret);
  if (!node) node = selected_node();
  // With no node known from the core or from memory there is nothing to test, and the connect
  // counts as verified.
  if (!node) return {};
  if (probe_node_delay(*node)) {
    base::log::info(texts::kTarget, "{}", texts::kProbeOkLog);
    return {};
  }
  // The pause and second test keep one early failure from moving the user to another node.
  m_pools->clock().sleep_for(kSettleDelay);
  if (probe_node_delay(*node)) {
    base::log::info(texts::kTarget, "{}", texts::kProbeOkLog);
    return {};
  }
  std::vector<std::string> candidates = selector_members().value_or(std::vector<std::string>{});
  // With members hk, jp and sg, allowed hk and jp, and hk in use, only jp is left.
  std::erase_if(candidates, [&](const std::string& tag) {
    return (!allowed.empty() && std::find(allowed.begin(), allowed.end(), tag) == allowed.end()) ||
           tag == *node;
  });
  for (const auto& [tag, delay] : probe_reachable(std::move(candidates))) {
    // A refused switch is not fatal; the loop goes on to the next slower node.
    if (switch_live(address, secret, tag)) {
      record_node(tag);
      base::log::info(texts::kTarget, "{}", texts::kProbeSwitchedLog);
      return {};
    }
  }
  return base::fail(
      node_error(kCodeUnreachable, std::string(texts::kUnreachableMsg), texts::kUnreachableHint));
}

// Alive means that the controller answers a version request, not merely that a process exists.
bool ConnectionManager::kernel_alive() {
  auto api = clash_api();
  return api && clash_version(m_http, api->address, api->secret);
}

// kHealthy also stands for "nothing to do": not connected, no selector group, or a connection that
// changed meanwhile. on_wake takes no action on it.
WakeOutcome ConnectionManager::probe_after_wake(const std::vector<std::string>& candidates) {
  WakeOutcome healthy{WakeOutcome::Kind::kHealthy, {}};
  if (!std::holds_alternative<Connected>(snapshot().state)) return healthy;
  if (!clash_api()) return {WakeOutcome::Kind::kCoreGone, {}};
  std::optional<std::string> remembered = selector();
  if (!remembered) return healthy;

  // Each value is the pause before its attempt, so the attempts start at about 0, 4 and 14 s, plus
  // the time the requests take.
  static constexpr std::chrono::seconds kRetryDelays[] = {
      std::chrono::seconds(0), std::chrono::seconds(4), std::chrono::seconds(10)};
  bool alive = false;
  for (std::size_t attempt = 0; attempt < std::size(kRetryDelays); ++attempt) {
    if (attempt > 0) m_pools->clock().sleep_for(kRetryDelays[attempt]);
    if (!kernel_alive()) continue;
    // Never reset: one answer in any attempt rules out kCoreGone, even if later attempts get none.
    alive = true;
    if (!std::holds_alternative<Connected>(snapshot().state)) return healthy;
    auto api = clash_api();
    if (!api) continue;
    std::optional<std::string> node = current_node(*api);
    if (!node) continue;
    if (probe_node_delay(*node)) return healthy;
  }
  if (!alive) return {WakeOutcome::Kind::kCoreGone, {}};

  std::optional<std::string> node;
  // Read again because the node may have changed during the pauses.
  if (auto api = clash_api()) node = current_node(*api);
  std::vector<std::string> list;
  auto members = selector_members();
  // The core's member list, narrowed to the candidates, is preferred; the candidates alone serve
  // only when the core returns no members. If members exist but none match, the list ends up
  // empty.
  if (members && !members->empty()) {
    for (auto& member : *members) {
      if (candidates.empty() ||
          std::find(candidates.begin(), candidates.end(), member) != candidates.end()) {
        list.push_back(std::move(member));
      }
    }
  } else {
    list = candidates;
  }
  // The current node is no use as a replacement. If hk is the only entry, the list becomes empty
  // and the result is kUnreachable without further tests.
  if (node) std::erase(list, *node);
  if (list.empty()) return {WakeOutcome::Kind::kUnreachable, {}};

  for (const auto& [tag, delay] : probe_reachable(std::move(list))) {
    // Checked before every switch, since the delay tests take time. If the user has disconnected
    // or the selector group differs, the tested nodes no longer apply and the connection is left
    // alone.
    if (!std::holds_alternative<Connected>(snapshot().state) || selector() != remembered) {
      return healthy;
    }
    // switch_node takes the operation lock and records the node itself; on an error the next node
    // is tried.
    if (switch_node(tag)) return {WakeOutcome::Kind::kSwitched, tag};
  }
  return {WakeOutcome::Kind::kUnreachable, {}};
}

}  // namespace zorv_cli_lib::connection
