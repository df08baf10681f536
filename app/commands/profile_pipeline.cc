// The pieces shared by import, refresh and link editing: preparing a configuration,
// committing it, the fingerprints, the guarded file read, the name check, the secret-store
// calls, the download-failure mapping and "profiles-changed".
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/commands/events.h"
#include "app/commands/profile_ops.h"
#include "app/connection/kernel_check.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/fsutil.h"
#include "base/runtime.h"
#include "base/utf8.h"

namespace zorv_cli_lib::commands {

namespace {

constexpr std::string_view kCodeInvalidArgument = "INVALID_ARGUMENT";
constexpr std::string_view kCodeInternal = "INTERNAL";

// What a secret-store call that threw rather than returned reports.
constexpr std::string_view kBlockingAborted = "blocking task ended abnormally";

AppError invalid(std::string message, std::string_view hint) {
  return AppError::make(kCodeInvalidArgument, std::move(message)).with_hint(std::string(hint));
}

}  // namespace

// An absent id is written as an explicit null, so the "active_id" key is there in either case.
base::ordered_json ProfilesChanged::to_json() const {
  return base::ordered_json{
      {"active_id", active_id ? base::ordered_json(*active_id) : base::ordered_json(nullptr)}};
}

// A system clock set before 1970 gives 0, which keeps the stored times from being negative.
std::int64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Hashes the bytes as given, without normalising: two files with the same JSON but different white
// space count as different.
std::string content_hash(std::string_view bytes) { return base::sha256_hex(bytes); }

// Host and token are joined with ":" and hashed; the user name is left out, so links that differ
// only there share a fingerprint. Changing this format would stop new fingerprints from matching
// those computed earlier.
std::string subscription_fingerprint(const subscription_url::SubscriptionUrl& link) {
  return base::sha256_hex(link.host() + ":" + link.token);
}

// Makes throwaway settings for the preview assembly: a random secret of 32 hexadecimal digits and
// a random port. prepare() draws new ones for each run.
assemble::AssembleOptions preview_params() {
  std::string secret;
  for (int i = 0; i < 32; ++i) {
    auto bytes = base::random_bytes(4);
    std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                          (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    // The top four bits pick the digit, so the index stays within 0 to 15. A first byte of 0xA7
    // gives 10, which is "a".
    secret.push_back("0123456789abcdef"[value >> 28]);
  }
  auto bytes = base::random_bytes(4);
  // The remainder is 0 to 9999, so the port below lies between 15000 and 24999 and fits 16 bits. A
  // value of 4294967295 leaves 7295 and gives port 22295.
  std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                        (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  return assemble::AssembleOptions{
      .secret = std::move(secret),
      .mixed_port = std::nullopt,
      .clash_port = static_cast<std::uint16_t>(15000 + value % 10000),
      .mode = models::ConnectMode::kTun,
      .scope = models::TrafficScope::kSmart,
  };
}

// Works on memory and the staging folder alone: no profile is touched until the result goes to
// commit() or write_prepared_files(). A caller can therefore drop a failed preparation without
// undoing anything in the store.
AppResult<Prepared> prepare(AppState& state, std::string_view text) {
  base::json config = TRY(assemble::parse(text));
  TRY_VOID(assemble::validate_structure(config));
  Prepared prepared;
  prepared.nodes = assemble::nodes_of(config);
  // Without nodes there is nothing to assemble or check. The empty runtime later makes
  // write_prepared_files() delete "runtime.json".
  if (prepared.nodes.empty()) {
    prepared.raw = std::move(config);
    return prepared;
  }
  // The configuration is passed on without being moved, because it is still needed as the raw part
  // at the end.
  auto assembled = TRY(assemble::assemble(config, preview_params()));
  auto staging = state.data_dir / kStagingDir;
  if (auto made = base::create_dir_with_mode(staging, 0700); !made) {
    return base::fail(AppError::from_io(made.error()));
  }
  // A new id per run keeps two preparations from writing to the same staging file.
  auto file = staging / (store::new_id() + ".json");
  if (auto written = fsutil::write_json(file, assembled.config); !written) {
    return base::fail(AppError::from_io(written.error()));
  }
  auto outcome = kernel_check::check(state.core_path, state.data_dir, file);
  // The file is deleted before the outcome is looked at, so the refusal branch leaves nothing
  // behind either. Passing an error code keeps a failed deletion from throwing and hiding the
  // outcome of the check.
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  switch (outcome.kind) {
    case kernel_check::CheckOutcome::Kind::kPassed:
      prepared.kernel_check = models::KernelCheck::kPassed;
      break;
    // A core that could not be run does not block the configuration; the profile just records that
    // it is unchecked.
    case kernel_check::CheckOutcome::Kind::kUnavailable:
      prepared.kernel_check = models::KernelCheck::kUnavailable;
      break;
    // The core's own text travels as the reason, apart from the message shown first.
    case kernel_check::CheckOutcome::Kind::kFailed:
      return base::fail(AppError::make("KERNEL_CHECK_FAILED", "内核不认这份配置")
                            .with_reason(outcome.text)
                            .with_hint("重新导入一次；反复出现就回主客户端重新导出配置。"));
  }
  prepared.raw = std::move(config);
  prepared.runtime = std::move(assembled.config);
  return prepared;
}

AppResult<void> write_prepared_files(const store::Store& store, const std::string& id,
                                     const Prepared& prepared, std::string_view serialize_prefix) {
  // Serialising comes before the first write, so a failure here leaves the files already stored
  // for this id untouched.
  auto text = base::dump_compact(prepared.raw);
  if (!text) {
    return base::fail(
        AppError::make(kCodeInternal, std::string(serialize_prefix) + text.error().message));
  }
  TRY_VOID(store.write_raw(id, *text));
  if (prepared.runtime) {
    TRY_VOID(store.write_runtime(id, *prepared.runtime));
  } else {
    // An earlier configuration under the same id may have had nodes. Its runtime file must not
    // outlive it, or it would no longer fit the new "profile.json".
    TRY_VOID(store.remove_runtime(id));
  }
  return {};
}

// Files are written before the list entry, so a failed write returns without a listed profile that
// lacks its configuration. The record is built from scratch: creation time is now, the modes are
// kTun and kSmart, no node is chosen, and nothing is carried over from an older record with the
// same id.
AppResult<models::Profile> commit(const store::Store& store, const std::string& id,
                                  const Prepared& prepared, std::string name,
                                  models::ProfileSource source, models::SyncState sync_state,
                                  std::optional<std::int64_t> last_synced_at,
                                  std::optional<std::string> sync_error) {
  TRY_VOID(write_prepared_files(store, id, prepared, "保存配置失败："));
  models::Profile profile{
      .id = id,
      .name = std::move(name),
      .source = std::move(source),
      .node_count = prepared.nodes.size(),
      .last_synced_at = last_synced_at,
      .sync_state = sync_state,
      .sync_error = std::move(sync_error),
      .created_at = now_millis(),
      .kernel_check = prepared.kernel_check,
      .connect_mode = models::ConnectMode::kTun,
      .traffic_scope = models::TrafficScope::kSmart,
      .current_node = std::nullopt,
  };
  TRY_VOID(store.upsert(profile));
  return profile;
}

// Checks run from cheap to costly: path form, existence, kind, size, then content. The returned
// path is the trimmed one, so callers should use it rather than their own argument.
AppResult<std::pair<std::string, std::string>> read_import_file(std::string_view raw_path) {
  std::string path(base::trim_unicode_space(raw_path));
  if (path.empty() || path.front() != '/') {
    return base::fail(invalid("需要一个绝对路径", "重新选一次文件。"));
  }
  struct stat info {};
  // stat() follows symbolic links, so a link to a regular file is accepted and the size is that of
  // its target.
  if (::stat(path.c_str(), &info) != 0) {
    return base::fail(
        AppError::make("FILE_UNREADABLE", fmt::format("读不了这个文件：{}", std::strerror(errno)))
            .with_hint("确认文件还在，并且有读取权限。"));
  }
  // Besides folders this turns away pipes and devices, whose size says nothing about how much a
  // read would deliver.
  if (!S_ISREG(info.st_mode)) return base::fail(invalid("选中的不是文件", "重新选一次文件。"));
  // The limit itself is allowed: 524288 bytes pass, 524289 are refused.
  if (static_cast<std::uint64_t>(info.st_size) > kImportFileLimit) {
    return base::fail(
        invalid(fmt::format("文件过大（{} 字节，上限 {}）", info.st_size, kImportFileLimit),
                "选一份 sing-box 配置 JSON。"));
  }
  // Bounded even if the file grew after the size was looked at.
  auto text = base::read_file_limited(path, kImportFileLimit);
  if (!text) return base::fail(AppError::from_io(text.error()));
  // The path is made valid UTF-8 for the message, since a file name may hold arbitrary bytes.
  if (!base::is_valid_utf8(*text)) {
    return base::fail(AppError::from_io(base::Error::invalid_data(
        "stream did not contain valid UTF-8: " + base::lossy_utf8(path))));
  }
  return std::pair{std::move(path), std::move(*text)};
}

// Returns the trimmed name, which is the form to store; the length is also measured after
// trimming.
AppResult<std::string> validate_name(std::string_view raw) {
  std::string_view name = base::trim_unicode_space(raw);
  if (name.empty()) return base::fail(invalid("名称不能为空", "换一个名字再保存。"));
  // Cutting to 60 characters shortens the name only if it is longer than that. Sixty three-byte
  // characters keep all 180 bytes and pass; 61 letters are cut to 60 and refused.
  if (base::utf8_prefix(name, kNameMaxChars).size() < name.size()) {
    return base::fail(
        invalid(fmt::format("名称最多 {} 个字符", kNameMaxChars), "缩短一点再保存。"));
  }
  return std::string(name);
}

// Meant for outcomes other than a successful download: an alternative not handled here falls
// through to "INTERNAL" at the end.
AppError fetch_error(const fetch::FetchOutcome& outcome) {
  if (std::holds_alternative<fetch::Unauthorized>(outcome)) {
    return AppError::make("UNAUTHORIZED", "订阅链接已失效")
        .with_reason("主客户端重新生成过令牌，旧链接不再有效")
        .with_hint("回主客户端重新生成并复制新链接。");
  }
  if (std::holds_alternative<fetch::Forbidden>(outcome)) {
    return AppError::make("FORBIDDEN", "账户当前不可用").with_hint("回主客户端确认账户状态。");
  }
  if (const auto* limited = std::get_if<fetch::RateLimited>(&outcome)) {
    // The waiting time is named only if the provider sent one; a value of 30 gives "30 秒后再试".
    std::string message = limited->retry_after
                              ? fmt::format("请求太频繁，{} 秒后再试", *limited->retry_after)
                              : std::string("请求太频繁");
    return AppError::make("RATE_LIMITED", std::move(message)).with_hint("稍等一会儿再刷新。");
  }
  if (const auto* failed = std::get_if<fetch::Failed>(&outcome)) {
    return AppError::make("SYNC_FAILED", fmt::format("同步失败：{}", failed->message))
        .with_hint("检查网络后重试；现有配置不受影响。");
  }
  return AppError::make(kCodeInternal, "内部状态错误");
}

// Two kinds of failure are told apart: the outer result is empty when the task threw, the inner
// one when the store returned an error. Only the latter carries a hint. The lambda captures
// copies, so it does not depend on the caller's strings.
AppResult<void> secret_set(AppState& state, const std::string& key, const std::string& value) {
  auto secrets = state.secrets;
  auto done = state.runtime->run_blocking(
      [secrets, key, value] { return secrets->set(key, value); }, kBlockingAborted);
  if (!done) {
    return base::fail(AppError::make(kCodeInternal, "保存订阅链接失败：" + done.error()));
  }
  if (!*done) {
    return base::fail(AppError::make(kCodeInternal, "保存订阅链接失败：" + done->error())
                          .with_hint("重试一次；仍然失败就检查系统钥匙串/应用目录权限。"));
  }
  return {};
}

// The outcome is dropped on purpose of the signature: callers get no sign that the entry could not
// be deleted.
void secret_delete(AppState& state, const std::string& key) {
  auto secrets = state.secrets;
  (void)state.runtime->run_blocking([secrets, key] { return secrets->remove(key); },
                                    kBlockingAborted);
}

// Success with an empty optional means that nothing is stored under the key, which callers must
// tell apart from an error.
AppResult<std::optional<std::string>> secret_get(AppState& state, const std::string& key) {
  auto secrets = state.secrets;
  auto done =
      state.runtime->run_blocking([secrets, key] { return secrets->get(key); }, kBlockingAborted);
  if (!done) return base::fail(AppError::make(kCodeInternal, "读取订阅链接失败：" + done.error()));
  if (!*done) {
    return base::fail(AppError::make(kCodeInternal, "读取订阅链接失败：" + done->error())
                          .with_hint("重新粘贴一次链接。"));
  }
  return std::move(**done);
}

// Reads the list anew, so it has to be called after the change has been stored; called earlier it
// would announce the old active id.
void emit_profiles(shell::Shell& app, AppState& state) {
  ProfilesChanged payload;
  if (auto file = state.store.read_file(); file) payload.active_id = file->active_id;
  (void)app.emit(events::kProfilesChanged, payload.to_json());
}

}  // namespace zorv_cli_lib::commands
