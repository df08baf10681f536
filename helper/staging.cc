// Staging of what the helper takes from the application bundle: the proxy core (copied into
// a root-only folder named by its digest, signature-checked, sealed) and the rules archive
// (unpacked into "rules/current" once per archive digest).
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/fsutil.h"
#include "helper/rules.h"
#include "helper/supervisor.h"
#include "helper/trust.h"
#include "tun/identity.h"

namespace zorv_tun::helper::macos {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Shown when the bundle cannot be located or its place is refused; a failed signature gives the
// other text. The exact cause goes to the log.
constexpr std::string_view kOutsideApplications =
    "Zorv 需要从「应用程序」文件夹里打开。请先把 Zorv 拖进「应用程序」，再从那里启动。";
constexpr std::string_view kBundleDamaged = "Zorv 的安装包不完整或被改动过，请重新下载安装。";

// Runtime and bundle refusals in these functions share this one code, so callers tell them apart
// by the message.
ProtocolError runtime_missing(std::string message) {
  return ProtocolError::make(protocol::kRuntimeMissing, std::move(message));
}

long long ms_since(base::Clock& clock, base::Clock::SteadyTime since) {
  return duration_cast<milliseconds>(clock.now() - since).count();
}

std::string sys_text(const std::error_code& ec) { return std::strerror(ec.value()); }

// Errors are dropped and a missing path is fine. Callers that need the place to be free find out
// at their next step.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The application bundle: the third ancestor of the helper executable (MacOS, Contents, app).
std::optional<fs::path> bundle_of(const fs::path& exe) {
  fs::path contents = exe.parent_path().parent_path();
  fs::path app = contents.parent_path();
  // Too short a path has no bundle. "x/y" leaves contents empty, and "/a" ends at "/", whose
  // parent is itself. "/Applications/Zorv.app/Contents/MacOS/h" gives "/Applications/Zorv.app".
  if (contents.empty() || app.empty() || app == contents) return std::nullopt;
  return app;
}

}  // namespace

// Both the identifier and the team must match, so another program signed by the same team is
// refused. The identifier is put in unescaped and must not contain quotes.
std::string requirement_for(std::string_view identifier) {
  return fmt::format(
      "anchor apple generic and identifier \"{}\" and certificate leaf[subject.OU] = \"{}\"",
      identifier, zorv_tun::identity::team_id());
}

// The full check: it passes the digest along, so the whole content has to match. Used right after
// a copy is written; verify_staged_runtime_seal is the quick one for later.
protocol::Result<void> verify_staged_runtime_file(const fs::path& staged, std::string_view digest) {
  if (auto checked = trust::verify_file(staged, 0, 0755, digest); !checked) {
    return base::fail(runtime_missing(fmt::format("运行时校验未通过：{}", checked.error().text)));
  }
  return {};
}

// The quick check: instead of hashing the content it compares the file's size, device, inode and
// modification time with those recorded when the full check last passed. Any failure just means
// that the caller falls back to the full check or to a new copy.
protocol::Result<void> verify_staged_runtime_seal(const fs::path& staged, std::string_view digest) {
  if (auto checked = trust::verify_file(staged, 0, 0755, std::nullopt); !checked) {
    return base::fail(runtime_missing(fmt::format("运行时校验未通过：{}", checked.error().text)));
  }
  if (!staged.has_parent_path()) return base::fail(runtime_missing("运行时路径没有父目录"));
  const fs::path seal_path = staged.parent_path() / ".seal";
  // The seal vouches for the runtime, so its own file is checked before its text is believed.
  if (auto checked = trust::verify_file(seal_path, 0, 0600, std::nullopt); !checked) {
    return base::fail(runtime_missing(fmt::format("运行时封条不可信：{}", checked.error().text)));
  }
  auto text = base::read_file(seal_path);
  if (!text) {
    return base::fail(runtime_missing(fmt::format("读取运行时封条失败：{}", text.error().message)));
  }
  auto seal = decode_seal(*text);
  if (!seal) {
    return base::fail(runtime_missing(fmt::format("运行时封条损坏：{}", seal.error().message)));
  }
  struct stat st {};
  // lstat describes the path itself, so a symbolic link put in its place is not mistaken for the
  // file behind it.
  if (::lstat(staged.c_str(), &st) != 0) {
    return base::fail(runtime_missing(fmt::format("读取运行时信息失败：{}", std::strerror(errno))));
  }
  // Nanoseconds since 1970: 2 s and 5 ns give 2000000005. The wide type keeps the product from
  // overflowing for any timestamp.
  const __int128 mtime_ns =
      static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Each field catches another change: a replaced file has a new inode, one rewritten in place a
  // new time, one moved to another volume a new device. One difference is enough to refuse.
  if (seal->digest != digest || seal->size != static_cast<std::uint64_t>(st.st_size) ||
      seal->dev != st.st_dev || seal->ino != st.st_ino || seal->mtime_ns != mtime_ns) {
    return base::fail(runtime_missing("运行时与封条不一致"));
  }
  return {};
}

// Removes the other digest folders and leaves everything else in the folder alone. If the folder
// cannot be read, nothing is removed.
void prune_staged_runtimes(const fs::path& runtime_dir, std::string_view keep) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (const auto& entry : fs::directory_iterator(runtime_dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    // Only names that are a full digest can be staged runtimes. The link test is needed because
    // is_directory follows links and would accept a link to a folder.
    if (name == keep || !trust::is_full_sha256(name) || entry.is_symlink(type_ec) ||
        !entry.is_directory(type_ec)) {
      continue;
    }
    doomed.push_back(entry.path());
  }
  // Removed after the walk, since changing a folder while iterating over it leaves open what the
  // iterator returns.
  for (const fs::path& path : doomed) remove_tree(path);
}

// Call this only after the content has been verified against the digest, because later checks rely
// on the seal instead of hashing. A failure is just noted: without a seal the next staging hashes
// the file again.
void Supervisor::seal_staged(const fs::path& dir, const fs::path& staged,
                             const std::string& digest) {
  struct stat st {};
  if (::lstat(staged.c_str(), &st) != 0) {
    note(fmt::format("[warn] 写入运行时封条失败（下次连接会重新全量校验）：{}",
                     std::strerror(errno)));
    return;
  }
  const StagedSeal seal{digest, static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino),
                        static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  if (auto written = zorv_cli_lib::fsutil::write_private(dir / ".seal", encode_seal(seal));
      !written) {
    note(fmt::format("[warn] 写入运行时封条失败（下次连接会重新全量校验）：{}",
                     written.error().message));
  }
}

// Must pass before anything is taken from the bundle. It checks where the bundle lies and then its
// signature, and splits each refusal in two: the detail goes to `log`, the text for the user into
// the error.
protocol::Result<void> Supervisor::ensure_bundle_trusted(
    const std::function<void(std::string_view)>& log) {
  auto refuse = [&](std::string detail, std::string_view user_text) {
    log(fmt::format("[warn] App bundle 不可信，拒绝从里面取运行时：{}", detail));
    return base::fail(runtime_missing(std::string(user_text)));
  };
  auto exe = exe_path();
  if (!exe)
    return refuse(fmt::format("读取当前可执行文件失败：{}", exe.error().message),
                  kOutsideApplications);
  auto app = bundle_of(*exe);
  if (!app) {
    return refuse(fmt::format("无法从 {} 定位 App bundle", trust::display(*exe)),
                  kOutsideApplications);
  }
  if (auto checked = trust::verify_bundle(*app, m_env.applications); !checked) {
    return refuse(fmt::format("{}：{}", trust::display(*app), checked.error().text),
                  kOutsideApplications);
  }
  // Covers the whole bundle, so a changed file inside it fails here, before the runtime or the
  // rules are read.
  if (auto signed_ok = m_env.requirement_check(
          *app, true, requirement_for(zorv_tun::identity::try_identity()->app_bundle_id),
          kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate);
      !signed_ok) {
    return refuse(fmt::format("{}：签名校验失败：{}", trust::display(*app), signed_ok.error()),
                  kBundleDamaged);
  }
  return {};
}

// Returns the cached path if its seal still holds, and otherwise stages from the bundle, which
// fills the cache again. The cached path is checked on every call, since the file may have been
// removed since.
protocol::Result<fs::path> Supervisor::resolve_runtime() {
  std::optional<Prewarmed> cached;
  {
    // Copied out so that the lock is not held during the file checks below.
    std::lock_guard lock(m_prewarmed_mutex);
    cached = m_prewarmed;
  }
  if (cached) {
    if (verify_staged_runtime_seal(cached->path, cached->digest)) return cached->path;
    note(fmt::format("[warn] 预热缓存失效（staged 可能被删或被换），重新校验：{}",
                     trust::display(cached->path)));
    // Dropped before staging, so a staging that fails does not leave the stale path behind.
    std::lock_guard lock(m_prewarmed_mutex);
    m_prewarmed.reset();
  }

  auto exe = exe_path();
  std::optional<fs::path> bundle_core;
  if (exe && exe->has_parent_path() && exe->parent_path().has_parent_path()) {
    // From "Contents/MacOS/h" this leads to "Contents/Resources/runtime/sing-box".
    fs::path candidate = exe->parent_path().parent_path() / "Resources/runtime" / "sing-box";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) bundle_core = candidate;
  }
  if (!bundle_core) return base::fail(runtime_missing("安装包里没有运行时，TUN 无法启动"));
  return stage_runtime(*bundle_core);
}

// Ends with a verified copy in a folder named by its digest, by one of three ways: the seal holds,
// the seal fails but the content still matches, or a new copy is written. The lock keeps the
// prewarm thread and a start from writing the same folder at once; whoever waits then normally
// finds the finished copy.
protocol::Result<fs::path> Supervisor::stage_runtime(const fs::path& bundle_core) {
  std::lock_guard staging(m_staging_mutex);
  base::Clock& clk = clock();
  auto t = clk.now();
  TRY_VOID(ensure_bundle_trusted([this](std::string_view line) { note(line); }));
  note(fmt::format("[runtime] bundle_verify={}ms", ms_since(clk, t)));

  t = clk.now();
  // Used here for the core too, because it brings the same size limit and the refusal of symbolic
  // links.
  auto bytes = read_archive(bundle_core);
  if (!bytes) {
    return base::fail(
        runtime_missing(fmt::format("读取安装包内的运行时失败：{}", bytes.error().message)));
  }
  note(fmt::format("[runtime] read={}ms bytes={}", ms_since(clk, t), bytes->size()));

  t = clk.now();
  // Hash and copy both use these bytes in memory, so a bundle replaced in the meantime cannot
  // separate the digest from what is written.
  const std::string digest = base::sha256_hex(*bytes);
  note(fmt::format("[runtime] sha256={}ms digest={}", ms_since(clk, t), digest.substr(0, 12)));
  // A difference from the build-time digest is noted and does not stop the staging; folder and
  // checks go by the digest just computed.
  if (auto expected = protocol::runtime_sha256(); expected && *expected != digest) {
    note(fmt::format("[warn] 包内运行时哈希与构建期不一致（包内 {} / 构建期 {}）",
                     digest.substr(0, 12), expected->substr(0, 12)));
  }

  const fs::path dir = m_env.support_dir / "runtime" / digest;
  const fs::path staged = dir / "sing-box";
  std::error_code ec;
  bool ready = false;
  if (fs::exists(staged, ec)) {
    t = clk.now();
    const bool sealed = static_cast<bool>(verify_staged_runtime_seal(staged, digest));
    note(fmt::format("[runtime] seal_verify={}ms sealed={}", ms_since(clk, t), sealed));
    if (sealed) {
      ready = true;
    } else {
      t = clk.now();
      // Reached when the seal is missing or does not match. If the content is still right, a new
      // seal is enough and the copy is kept.
      const bool reused = static_cast<bool>(trust::verify_file(staged, 0, 0755, digest));
      note(fmt::format("[runtime] reuse_verify={}ms reused={}", ms_since(clk, t), reused));
      if (reused) {
        seal_staged(dir, staged, digest);
        ready = true;
      } else {
        // The whole folder goes, old seal included, so that the new copy starts from nothing.
        remove_tree(dir);
      }
    }
  }

  if (!ready) {
    fs::create_directories(dir, ec);
    if (ec) return base::fail(runtime_missing(sys_text(ec)));
    ::chmod(dir.c_str(), 0700);
    t = clk.now();
    if (auto written = zorv_cli_lib::fsutil::write_private(staged, *bytes); !written) {
      return base::fail(runtime_missing(written.error().message));
    }
    note(fmt::format("[runtime] write={}ms", ms_since(clk, t)));
    t = clk.now();
    // Checks the staged copy and not the file in the bundle, since the copy is what will run.
    if (auto signed_ok = m_env.requirement_check(staged, false, requirement_for("sing-box"),
                                                 kSecCSCheckAllArchitectures);
        !signed_ok) {
      remove_tree(dir);
      return base::fail(
          runtime_missing(fmt::format("运行时签名校验未通过：{}", signed_ok.error())));
    }
    note(fmt::format("[runtime] code_sign={}ms", ms_since(clk, t)));
    // Comes after the signature check, and the reuse check above asks for mode 0755.
    if (::chmod(staged.c_str(), 0755) != 0) {
      // Saved first, because removing the tree may overwrite errno.
      const int err = errno;
      remove_tree(dir);
      return base::fail(runtime_missing(std::strerror(err)));
    }
    t = clk.now();
    if (auto verified = verify_staged_runtime_file(staged, digest); !verified) {
      remove_tree(dir);
      return base::fail(verified.error());
    }
    note(fmt::format("[runtime] staged_verify={}ms", ms_since(clk, t)));
    // The seal comes last, once signature, mode and content have all passed.
    seal_staged(dir, staged, digest);
  }

  // The folder's name is the digest, which the cache needs for its later seal check. Reused and
  // new copies both end up here.
  const std::string folder = staged.parent_path().filename().string();
  if (trust::is_full_sha256(folder)) {
    std::lock_guard lock(m_prewarmed_mutex);
    m_prewarmed = Prewarmed{staged, folder};
  }
  return staged;
}

// Brings "rules/current" to the bundled archive. All unpacking happens in "staging" beside it, and
// the old rules stay until the new ones have been verified. When the recorded digest already
// matches, nothing is written.
protocol::Result<void> Supervisor::ensure_rules_staged() {
  TRY_VOID(ensure_bundle_trusted([this](std::string_view line) { note(line); }));
  auto exe = exe_path();
  std::optional<fs::path> archive;
  if (exe && exe->has_parent_path() && exe->parent_path().has_parent_path()) {
    auto found = rules_archive_in(exe->parent_path().parent_path() / "Resources/resources/rules");
    // The list is sorted by name, so among names ending in a date such as 20260101 and 20261201
    // the last is the newest.
    if (found && !found->empty()) archive = found->back();
  }
  if (!archive) return base::fail(rules_unavailable("安装包里没有 zorv-rules-*.tar.zst"));
  auto expected = protocol::rules_archive_sha256();
  if (!expected) return base::fail(rules_unavailable("这份构建里没有随包规则（构建时没找到归档）"));
  auto bytes = read_archive(*archive);
  if (!bytes) return base::fail(rules_unavailable(bytes.error().message));
  // Unlike the runtime's build-time digest, this one is binding: another archive is refused before
  // it is unpacked.
  if (!trust::hash_matches(*bytes, *expected)) {
    return base::fail(rules_unavailable("规则归档的哈希与编译进 helper 的值不符"));
  }

  const fs::path rules = m_env.support_dir / "rules";
  const fs::path current = rules / "current";
  const fs::path staging = rules / "staging";
  // The digest file lies inside "current", so it disappears together with the rules it describes.
  if (auto recorded = base::read_file(current / ".archive-sha256");
      recorded && *recorded == *expected) {
    return {};
  }
  // Clears what an interrupted or refused earlier run may have left, so that its files do not mix
  // with the new ones.
  remove_tree(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return base::fail(rules_unavailable(fmt::format("创建临时目录失败：{}", sys_text(ec))));
  if (auto unpacked = unpack_archive(*bytes, staging); !unpacked) {
    remove_tree(staging);
    return base::fail(rules_unavailable(unpacked.error()));
  }
  // A refusal returns here, before "current" is touched.
  const std::string version = TRY(verify_staged_rules(staging));
  // A folder cannot be renamed onto one that is not empty, so the old one goes first. Both lie in
  // "rules", which keeps the rename a plain move instead of a copy.
  remove_tree(current);
  fs::rename(staging, current, ec);
  if (ec) return base::fail(rules_unavailable(fmt::format("替换规则目录失败：{}", sys_text(ec))));
  if (auto written = write_private(current / ".version", version); !written) {
    return base::fail(
        rules_unavailable(fmt::format("写版本标记失败：{}", written.error().message)));
  }
  // Written last as the mark of completion: if a step before it fails, the digest is absent and
  // the next run unpacks again.
  if (auto written = write_private(current / ".archive-sha256", *expected); !written) {
    return base::fail(
        rules_unavailable(fmt::format("写归档哈希失败：{}", written.error().message)));
  }
  return {};
}

}  // namespace zorv_tun::helper::macos
