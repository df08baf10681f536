/*
 * Keeps the Supervisor's records: notes and per-user logs, leases, request times, the DNS
 * takeover, the rules state and index, and the text form of a staged core's seal. A note goes to
 * log_line and then to the log of the user last chosen by logs_for; before there is one it waits
 * in a backlog, which the first opened log receives. The simple accessors lock one mutex, copy or
 * change the value and let go, so request handlers and watchdogs can call them from different
 * threads.
 */
#include "helper/supervisor.h"

#include <fmt/format.h>
#include <time.h>

#include "base/fs.h"
#include "helper/rules.h"

namespace zorv_tun::helper::macos {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kBacklogLimit = 200;
}  // namespace

namespace {
// Filled in before m_env is set, so that watch_clock() can dereference the pointer without a test.
SupervisorEnv with_watch_clock(SupervisorEnv env) {
  if (!env.watch_clock) env.watch_clock = env.clock;
  return env;
}
}  // namespace

// m_env is declared before m_last_request and so is ready when the first time is read from it.
// Construction counts as a request, which gives a new helper the full idle time.
Supervisor::Supervisor(SupervisorEnv env)
    : m_env(with_watch_clock(std::move(env))), m_last_request(m_env.watch_clock->now()) {}

fs::path Supervisor::config_path() const { return m_env.support_dir / "tun" / "active.json"; }
fs::path Supervisor::pid_path() const { return m_env.support_dir / "tun" / "sing-box.pid"; }
fs::path Supervisor::rules_dir() const { return m_env.support_dir / "rules" / "current"; }

std::string Supervisor::stamped(std::string_view message) const {
  const auto now = m_env.clock->wall_now();
  // strftime has no field for fractions, so the milliseconds are taken separately: 1700000000123
  // ms gives 123, printed with three digits.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // The zone in force now: a machine that moved to another zone while a tunnel ran has its
  // notes stamped in the new local time.
  const std::tm local = base::local_tm(now);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03} {}", date, millis, message);
}

void Supervisor::note(std::string_view message) {
  log_line(message);
  // Stamped before a log is chosen, so a line that waits in the backlog keeps the time of its
  // event.
  const std::string line = stamped(message);
  std::optional<uid_t> uid;
  {
    // The uid is copied and the lock released first, because logs_for locks the same mutex and
    // would deadlock.
    std::lock_guard lock(m_log_uid_mutex);
    uid = m_log_uid;
  }
  if (uid) {
    if (auto logs = logs_for(*uid)) {
      logs->append_helper(line);
      return;
    }
  }
  std::lock_guard lock(m_backlog_mutex);
  // When full, the earliest 200 lines stay and later ones reach log_line only.
  if (m_backlog.size() < kBacklogLimit) m_backlog.push_back(line);
}

void Supervisor::note_for(uid_t uid, std::string_view message) {
  log_line(message);
  const std::string line = stamped(message);
  // On success this also makes `uid` the user whose log later calls of note() write to.
  if (auto logs = logs_for(uid)) {
    logs->append_helper(line);
  } else {
    log_line("用户日志不可用，本行只写 stderr");
  }
}

std::shared_ptr<UserLogs> Supervisor::logs_for(uid_t uid) {
  {
    std::lock_guard lock(m_user_logs_mutex);
    if (auto it = m_user_logs.find(uid); it != m_user_logs.end()) {
      std::lock_guard uid_lock(m_log_uid_mutex);
      m_log_uid = uid;
      return it->second;
    }
  }
  // The lookup and the opening of the log run without a lock, so they do not hold up notes of
  // users already in the map.
  auto user = m_env.users(uid);
  if (!user) {
    log_line(fmt::format("无法解析 uid {} 的 home，日志只写 stderr", uid));
    return nullptr;
  }
  auto opened = UserLogs::open(*user);
  if (!opened) {
    log_line(fmt::format("uid {} 的用户日志不可用，只写 stderr：{}", uid, opened.error()));
    return nullptr;
  }
  std::lock_guard lock(m_user_logs_mutex);
  // Another thread may have opened the same user's log meanwhile; the one in the map wins and this
  // one is let go.
  if (auto it = m_user_logs.find(uid); it != m_user_logs.end()) return it->second;
  if (m_user_logs.empty()) {
    std::vector<std::string> backlog;
    {
      // The backlog lock is released before the lines are written and before m_log_uid_mutex is
      // taken, since the two are never held together. The log enters the map only afterwards, so
      // the old lines precede new ones.
      std::lock_guard backlog_lock(m_backlog_mutex);
      backlog.swap(m_backlog);
    }
    for (const std::string& line : backlog) (*opened)->append_helper(line);
  }
  m_user_logs.emplace(uid, *opened);
  std::lock_guard uid_lock(m_log_uid_mutex);
  m_log_uid = uid;
  return *opened;
}

void Supervisor::take_lease(std::uintptr_t connection) {
  {
    // The lock ends before note(), which takes other mutexes, because nothing may be locked under
    // this one. Taking a lease twice for one connection counts once.
    std::lock_guard lock(m_leases_mutex);
    m_leases.insert(connection);
  }
  m_lease_lost.store(false);
  note("[diag] 租约建立");
}

bool Supervisor::release_lease(std::uintptr_t connection) {
  std::lock_guard lock(m_leases_mutex);
  // False tells the caller that this connection held no lease.
  return m_leases.erase(connection) > 0;
}

std::size_t Supervisor::lease_count() {
  std::lock_guard lock(m_leases_mutex);
  return m_leases.size();
}

void Supervisor::log_restore(std::string_view label, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) note(fmt::format("[diag] {} {}", label, line));
}

void Supervisor::touch_request() {
  std::lock_guard lock(m_last_request_mutex);
  m_last_request = m_env.watch_clock->now();
}

std::chrono::steady_clock::duration Supervisor::since_last_request() {
  // The clock is read under the lock, so the stored request time cannot be newer than the reading
  // and the result is not negative.
  std::lock_guard lock(m_last_request_mutex);
  return m_env.watch_clock->now() - m_last_request;
}

std::optional<DnsState> Supervisor::last_dns() {
  std::lock_guard lock(m_takeover_mutex);
  return m_takeover.dns;
}

std::optional<std::string> Supervisor::dns_via() {
  std::lock_guard lock(m_takeover_mutex);
  return m_takeover.via;
}

// Calling last_dns and dns_via one after the other could straddle a stop; this copy cannot.
DnsTakeover Supervisor::dns_takeover() {
  std::lock_guard lock(m_takeover_mutex);
  return m_takeover;
}

void Supervisor::record_rules(const protocol::Result<void>& result,
                              std::chrono::milliseconds took) {
  {
    std::lock_guard lock(m_rules_mutex);
    // The whole state is replaced, so a success also clears the error of an earlier failure.
    if (result) {
      m_rules = RulesState{RulesState::Kind::kReady, {}};
    } else {
      m_rules = RulesState{RulesState::Kind::kFailed, result.error()};
    }
  }
  note(fmt::format("规则预置{} 耗时={}ms", result ? "完成" : "失败", took.count()));
}

RulesState Supervisor::rules_state() {
  std::lock_guard lock(m_rules_mutex);
  return m_rules;
}

// A missing or malformed manifest gives an empty index, while a bad item is skipped alone. If an
// id appears twice, the later valid item wins.
protocol::RuleIndex Supervisor::rule_index() const {
  protocol::RuleIndex index;
  const fs::path dir = rules_dir();
  auto text = base::read_file(dir / "manifest.json");
  if (!text) return index;
  auto manifest = base::parse_json(*text);
  if (!manifest || !manifest->is_object()) return index;
  auto items = manifest->find("items");
  if (items == manifest->end() || !items->is_array()) return index;
  auto text_of = [](const base::json& item, const char* key) -> std::string {
    if (!item.is_object()) return {};
    auto it = item.find(key);
    // The type is tested first because get<std::string>() throws on a number or other type; such a
    // field reads as empty text.
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const base::json& item : *items) {
    const std::string id = text_of(item, "id");
    const std::string file = text_of(item, "file");
    if (!validate_rule_item(dir, id, file)) continue;
    index[id] = dir / file;
  }
  return index;
}

std::string encode_seal(const StagedSeal& seal) {
  // nlohmann has no 128-bit integers; the number is written by hand in the same compact form.
  base::ordered_json head = {
      {"digest", seal.digest}, {"size", seal.size}, {"dev", seal.dev}, {"ino", seal.ino}};
  std::string text = head.dump();
  // Drops the closing brace so that mtime_ns can follow as the last field; the format below puts
  // it back.
  text.pop_back();
  __int128 value = seal.mtime_ns;
  const bool negative = value < 0;
  // Negating the smallest value directly would overflow. For -5: value + 1 is -4, negated 4, plus
  // 1 gives 5.
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1
                                         : static_cast<unsigned __int128>(value);
  std::string digits;
  // Digits come out lowest first and go in at the front: 42 gives "2", then "42". The body runs
  // once even for 0, which gives "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return fmt::format("{},\"mtime_ns\":{}{}}}", text, negative ? "-" : "", digits);
}

base::Result<StagedSeal> decode_seal(std::string_view text) {
  auto value = base::parse_json(text);
  if (!value) return base::fail(value.error());
  if (!value->is_object()) return base::fail(base::Error::invalid_data("not an object"));
  StagedSeal seal;
  // The returned pointer refers into `value`, which must outlive its use.
  auto need = [&](const char* key) -> base::Result<const base::json*> {
    auto it = value->find(key);
    if (it == value->end()) {
      return base::fail(base::Error::invalid_data(fmt::format("missing field `{}`", key)));
    }
    return &*it;
  };
  const base::json* digest = TRY(need("digest"));
  if (!digest->is_string()) return base::fail(base::Error::invalid_data("`digest`: not a string"));
  seal.digest = digest->get<std::string>();
  for (auto [key, out] : {std::pair{"size", &seal.size}, {"dev", &seal.dev}, {"ino", &seal.ino}}) {
    const base::json* number = TRY(need(key));
    // Refuses negative numbers and fractions, such as -1 or 5.0, before they could be converted to
    // an unsigned field.
    if (!number->is_number_unsigned()) {
      return base::fail(
          base::Error::invalid_data(fmt::format("`{}`: not an unsigned number", key)));
    }
    *out = number->get<std::uint64_t>();
  }
  const base::json* mtime = TRY(need("mtime_ns"));
  if (mtime->is_number_integer()) {
    // True for both integer kinds, so the unsigned one is read as such; read as int64_t, a value
    // above its maximum would come out wrong.
    seal.mtime_ns = mtime->is_number_unsigned() ? static_cast<__int128>(mtime->get<std::uint64_t>())
                                                : static_cast<__int128>(mtime->get<std::int64_t>());
  } else {
    return base::fail(base::Error::invalid_data("`mtime_ns`: not an integer"));
  }
  return seal;
}

}  // namespace zorv_tun::helper::macos
