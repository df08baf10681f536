/*
 * Stores the proxy lease as a private JSON file and takes the lock that shows its holder is alive.
 * Writing and locking both go through prepare_private_dir, which creates or closes the folder
 * first; reading only checks the folder and changes nothing. serialize and parse mirror each
 * other, so a member added to one has to be added to the other. Writing a lease does not take the
 * lock, so a caller that needs both must call both.
 */
#include "sysproxy/lease.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/crypto.h"
#include "base/exe_path.h"
#include "base/fsutil.h"
#include "base/json_record.h"
#include "base/sandbox.h"
#include "base/utf8.h"

namespace zorv_cli_lib::proxy::lease {

namespace {

// Wall-clock time, which can be set back, so a later lease need not have a larger value. A clock
// before 1970 gives 0, not a negative number.
std::int64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Empty when the path of the executable cannot be found, so that making a lease does not fail over
// it.
std::string exe_text() {
  auto exe = current_exe();
  if (!exe) return {};
  return base::lossy_utf8(base::sandbox::mac_path(*exe).string());
}

base::Error refuse(const std::filesystem::path& path, std::string_view why) {
  return base::Error::make(base::ErrorKind::kPermissionDenied,
                           fmt::format("refusing {}: {}", path.string(), why));
}

// The lease files are opened without following a final link and must belong to us.
base::Result<base::RegularFile> open_own_file(const std::filesystem::path& path, int flags) {
  // The mode 0600 matters only when `flags` has O_CREAT and the file is new; an existing file
  // keeps its mode.
  auto file = base::open_regular(path, flags, {.owner = ::geteuid()}, 0600);
  if (file) return std::move(file).value();
  // Other errors pass through unchanged: read_lease needs the ENOENT in them to tell a missing
  // file from a failure.
  switch (file.error().refusal) {
    case base::FileRefusal::kSymlink:
      return base::fail(refuse(path, "it is a symbolic link"));
    case base::FileRefusal::kWrongOwner:
      return base::fail(refuse(path, "it is not owned by the current user"));
    default:
      return base::fail(std::move(file).error().error);
  }
}

// lstat looks at the link itself, so even a link to a proper folder of ours is refused. The mode
// is not checked here; prepare_private_dir does that on an open descriptor.
base::Result<void> check_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::fail(base::Error::from_errno(errno, "stat " + dir.string()));
  }
  if (S_ISLNK(st.st_mode)) return base::fail(refuse(dir, "it is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) {
    return base::fail(base::Error::from_errno(ENOTDIR, "open folder " + dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return base::fail(refuse(dir, "it is not owned by the current user"));
  }
  return {};
}

base::Result<LeaseOwner> owner_from(const base::ordered_json& value) {
  if (!value.is_object()) {
    return base::fail(base::Error::invalid_data(fmt::format(
        "owner: invalid type: {}, expected struct LeaseOwner", base::json_type_name(value))));
  }
  // The last argument is put before member names in messages, so a bad pid is reported as
  // "owner.pid".
  const auto members = TRY(base::Members::of(value, {"pid", "started_at", "exe"}, "owner"));
  LeaseOwner owner;
  owner.pid = TRY(members.uint32("pid"));
  owner.started_at = TRY(members.int64("started_at"));
  owner.exe = TRY(members.string("exe"));
  return owner;
}

}  // namespace

ProxyLease ProxyLease::make(std::string platform, std::string endpoint, base::json payload) {
  ProxyLease lease;
  // The clock is read once and the value used twice, so owner.started_at equals created_at: it is
  // the time of the lease, not of the process start.
  lease.created_at = now_millis();
  lease.lease_id = new_lease_id();
  lease.owner = LeaseOwner{static_cast<std::uint32_t>(::getpid()), lease.created_at, exe_text()};
  lease.schema = kSchema;
  lease.platform = std::move(platform);
  lease.endpoint = std::move(endpoint);
  lease.payload = std::move(payload);
  return lease;
}

// No default case, so a compiler can warn about an enumerator that is not handled. The return
// after the switch serves only values outside the enum.
std::string_view status_name(RecoveryStatus status) {
  switch (status) {
    case RecoveryStatus::kRestored:
      return "Restored";
    case RecoveryStatus::kAlreadyRestored:
      return "AlreadyRestored";
    case RecoveryStatus::kLeftAlone:
      return "LeftAlone";
    case RecoveryStatus::kFailed:
      return "Failed";
  }
  return "Failed";
}

std::string_view status_json(RecoveryStatus status) {
  switch (status) {
    case RecoveryStatus::kRestored:
      return "restored";
    case RecoveryStatus::kAlreadyRestored:
      return "already_restored";
    case RecoveryStatus::kLeftAlone:
      return "left_alone";
    case RecoveryStatus::kFailed:
      return "failed";
  }
  return "failed";
}

std::string new_lease_id() { return base::hex_lower(base::random_bytes(16)); }

base::Result<std::string> serialize(const ProxyLease& lease) {
  // ordered_json keeps the order of insertion, so the order of these assignments is the order in
  // the file.
  base::ordered_json owner = base::ordered_json::object();
  owner["pid"] = lease.owner.pid;
  owner["started_at"] = lease.owner.started_at;
  owner["exe"] = lease.owner.exe;
  base::ordered_json value = base::ordered_json::object();
  value["schema"] = lease.schema;
  value["lease_id"] = lease.lease_id;
  value["platform"] = lease.platform;
  value["endpoint"] = lease.endpoint;
  value["payload"] = base::to_ordered(lease.payload);
  value["owner"] = std::move(owner);
  value["created_at"] = lease.created_at;
  auto text = base::dump_pretty(value);
  if (!text) return base::fail(base::Error::invalid_data(text.error().message));
  return text;
}

// Checks form and types only. The schema number and the platform are returned as found, not
// compared with kSchema or kPlatformMacos. The first member that fails ends the parse, so a text
// with several faults reports one.
base::Result<ProxyLease> parse(std::string_view text) {
  const base::ordered_json value = TRY(base::parse_json_record(text));
  if (!value.is_object()) {
    return base::fail(base::Error::invalid_data(
        fmt::format("invalid type: {}, expected struct ProxyLease", base::json_type_name(value))));
  }
  const auto members = TRY(base::Members::of(
      value, {"schema", "lease_id", "platform", "endpoint", "payload", "owner", "created_at"}, ""));
  ProxyLease lease;
  lease.schema = TRY(members.uint32("schema"));
  lease.lease_id = TRY(members.string("lease_id"));
  lease.platform = TRY(members.string("platform"));
  lease.endpoint = TRY(members.string("endpoint"));
  // The backup is checked only when it is used, but a member given twice anywhere in it
  // already makes the lease unreadable: it would be ambiguous which one the backup holds.
  lease.payload = TRY(base::to_sorted(*TRY(members.member("payload")), "payload"));
  lease.owner = TRY(owner_from(*TRY(members.member("owner"))));
  lease.created_at = TRY(members.int64("created_at"));
  return lease;
}

base::Result<void> prepare_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    // Only a missing folder is created; any other failure, such as a parent that may not be
    // searched, is reported.
    if (errno != ENOENT) return base::fail(base::Error::from_errno(errno, "stat " + dir.string()));
    // A bare name has no parent to create, and the root folder is its own parent. Parents made
    // here get the mode the umask allows; only `dir` itself is made private.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
      std::error_code ec;
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (ec) {
        return base::fail(
            base::Error::from_errno(ec.value(), "create folder " + dir.parent_path().string()));
      }
    }
    // mkdir sets the mode at creation, so the folder is never open to others in between. If
    // another process creates it first, EEXIST is no error: the checks below judge whatever is
    // there.
    if (::mkdir(dir.c_str(), 0700) == 0) {
      // The umask could only have narrowed 0700; set it exactly anyway.
      if (::chmod(dir.c_str(), 0700) != 0) {
        return base::fail(base::Error::from_errno(errno, "chmod " + dir.string()));
      }
    } else if (errno != EEXIST) {
      return base::fail(base::Error::from_errno(errno, "create folder " + dir.string()));
    }
  }
  TRY_VOID(check_dir(dir));
  // A folder of ours that an earlier run made under a wide umask is closed as well: whoever
  // may write in it can unlink the lock the application holds, so that the guard's probe
  // takes a fresh one and restores the settings under the running application, or delete
  // the lease, the one copy of the backup.
  auto opened = base::open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return base::fail(std::move(opened).error());
  // The path could name another folder since check_dir looked. From here on the owner check and
  // the mode change both act on the one folder that was opened.
  if (::fstat(opened->get(), &st) != 0) {
    return base::fail(base::Error::from_errno(errno, "stat " + dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return base::fail(refuse(dir, "it is not owned by the current user"));
  }
  // 077 covers the group and other bits: 0755 & 077 is 055, so that folder is set to 0700, while
  // 0700 & 077 is 0 and nothing is changed.
  if ((st.st_mode & 077) != 0 && ::fchmod(opened->get(), 0700) != 0) {
    return base::fail(base::Error::from_errno(errno, "chmod " + dir.string()));
  }
  return {};
}

base::Result<void> write_lease(const std::filesystem::path& path, const ProxyLease& lease) {
  // Serialized before the disk is touched, so a lease that cannot be turned into text leaves the
  // earlier file as it was.
  const std::string bytes = TRY(serialize(lease));
  return write_atomic_private(path, bytes);
}

base::Result<void> write_atomic_private(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name is refused, because there would be no folder of its own to make private.
  if (!path.has_parent_path()) return base::fail(base::Error::invalid_input("path has no parent"));
  TRY_VOID(prepare_private_dir(path.parent_path()));
  return fsutil::write_private(path, bytes);
}

base::Result<std::optional<ProxyLease>> read_lease(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    struct stat st {};
    if (::lstat(path.parent_path().c_str(), &st) != 0) {
      // No folder means no lease. Any other lstat failure goes on to check_dir, which meets it
      // again and reports it.
      if (errno == ENOENT) return std::optional<ProxyLease>();
    }
    TRY_VOID(check_dir(path.parent_path()));
  }
  // O_NONBLOCK keeps the open from waiting for a writer when a FIFO stands at the path.
  auto file = open_own_file(path, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error().sys_errno == ENOENT) return std::optional<ProxyLease>();
    return base::fail(std::move(file).error());
  }
  const std::string text = TRY(base::read_fd_limited(file->fd.get(), path, base::kMaxRecordBytes));
  return std::optional<ProxyLease>(TRY(parse(text)));
}

// unlink removes a link itself, not its target, and fails on a folder. A missing parent folder
// also gives ENOENT and so counts as done.
base::Result<void> remove_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::Error::from_errno(errno, "remove " + path.string()));
  }
  return {};
}

// Also false when lstat fails for another reason, such as a folder that may not be searched.
bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Result<std::optional<FileLock>> FileLock::try_exclusive(const std::filesystem::path& path) {
  if (path.has_parent_path()) TRY_VOID(prepare_private_dir(path.parent_path()));
  // Opened without O_TRUNC, since another process may hold the file. The fchmod narrows a file
  // that already existed with a wider mode; its failure is ignored, as the lock works without it.
  base::UniqueFd fd = TRY(open_own_file(path, O_RDWR | O_CREAT | O_NONBLOCK)).fd;
  (void)::fchmod(fd.get(), 0600);
  // There are three outcomes: a lock, an empty optional when another descriptor holds it, and an
  // error for the rest. Callers must test the result and then the optional, or a held lock passes
  // for success.
  auto locked = base::lock_exclusive(fd.get(), base::LockMode::kNonBlocking);
  if (locked) return std::optional<FileLock>(FileLock(std::move(fd)));
  if (locked.error().kind == base::ErrorKind::kUnavailable) return std::optional<FileLock>();
  return base::fail(base::Error::from_errno(locked.error().sys_errno, "lock " + path.string()));
}

}  // namespace zorv_cli_lib::proxy::lease
