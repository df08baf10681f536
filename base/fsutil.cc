/*
 * Replaces files whole and reads JSON records back. A replacement is written to a randomly named
 * file beside the target, synced, renamed over it, and made durable by syncing the folder. Private
 * and JSON writes all pass through write_replacing, while write_shared chooses between that and
 * rewriting in place. Reads return an empty optional for a missing file and an error for other
 * failures. The sweep of leftovers recognises files purely by name, so temporary_path_for,
 * random_suffix and is_temporary_name must agree on the format.
 */
#include "base/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/utf8.h"

namespace zorv_cli_lib::fsutil {

namespace {

constexpr mode_t kPrivateFileMode = 0600;

// Stays in the target's folder because rename cannot cross file systems. For "data/r.json" the
// result is "data/.r.json.tmp-" plus 16 hex digits. A bare file name has an empty parent, hence
// ".", and a path without a final name, such as "data/", uses "file".
std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = target.filename().string();
  name = name.empty() ? std::string("file") : base::lossy_utf8(name);
  return folder / ("." + name + ".tmp-" + random_suffix());
}

// Steps from creating the temporary file to the rename; the caller removes the temporary
// file when any of them fails.
base::Result<void> write_and_rename(const std::filesystem::path& temporary,
                                    const std::filesystem::path& target, std::string_view bytes,
                                    mode_t mode) {
  // O_EXCL makes the open fail if the name is already taken, even by a symbolic link, so no
  // existing file is ever overwritten here.
  base::UniqueFd fd = TRY(base::open_fd(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  TRY_VOID(base::write_all(fd.get(), bytes, temporary));
#ifdef F_FULLFSYNC
  // On Apple systems fsync may leave data in the drive's own cache; F_FULLFSYNC asks the drive to
  // flush it too.
  const int synced = ::fcntl(fd.get(), F_FULLFSYNC);
#else
  const int synced = ::fsync(fd.get());
#endif
  // The bytes must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (synced != 0) return base::fail(base::Error::from_errno(errno, "sync " + temporary.string()));
  // release() gives up ownership first, so the destructor cannot close the same number again after
  // it may have been reused. The result is checked because some file systems report write errors
  // only at close.
  if (::close(fd.release()) != 0) {
    return base::fail(base::Error::from_errno(errno, "close " + temporary.string()));
  }
  // The creation mode went through the umask; set it again so that the mode holds whatever
  // the umask was.
  if (::chmod(temporary.c_str(), mode) != 0) {
    return base::fail(base::Error::from_errno(errno, "chmod " + temporary.string()));
  }
  // The switch is atomic: whoever opens the target gets the old file or the new one. It comes
  // last, so an earlier failure leaves the target as it was.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return base::fail(
        base::Error::from_errno(errno, "rename " + temporary.string() + " to " + target.string()));
  }
  return {};
}

// Without this the rename may still be lost in a crash even though the file's bytes are safe.
base::Result<void> sync_folder(const std::filesystem::path& folder) {
  base::UniqueFd fd = TRY(base::open_fd(folder, O_RDONLY | O_DIRECTORY));
  if (::fsync(fd.get()) != 0) {
    // Some file systems cannot sync a folder at all; the rename is as safe as they allow.
    if (errno == EINVAL) return {};
    return base::fail(base::Error::from_errno(errno, "sync " + folder.string()));
  }
  return {};
}

// One body for both JSON types. Serialising comes first, so a value that cannot be dumped fails
// before any file is created.
template <typename Json>
base::Result<void> write_json_impl(const std::filesystem::path& target, const Json& value) {
  const std::string text = TRY(base::dump_pretty(value));
  return write_private(target, text);
}

// Only ENOENT becomes an empty optional. Other errors pass through, so an unreadable record is not
// mistaken for an absent one.
base::Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path) {
  base::Result<std::string> bytes = base::read_record_file(path);
  if (!bytes) {
    if (bytes.error().sys_errno == ENOENT) return std::optional<std::string>();
    return base::fail(std::move(bytes).error());
  }
  return std::optional<std::string>(std::move(bytes).value());
}

}  // namespace

// An error from the final folder sync comes after the rename: the target then already holds the
// new bytes, and no temporary file is left to remove.
base::Result<void> write_replacing(const std::filesystem::path& target, std::string_view bytes,
                                   mode_t mode) {
  const std::filesystem::path temporary = temporary_path_for(target);
  base::Result<void> written = write_and_rename(temporary, target, bytes, mode);
  if (!written) {
    // The temporary file is ours alone (created exclusively under a random name); a failure
    // to remove it changes nothing for the caller.
    ::unlink(temporary.c_str());
    return written;
  }
  return sync_folder(temporary.parent_path());
}

base::Result<void> write_private(const std::filesystem::path& target, std::string_view bytes) {
  return write_replacing(target, bytes, kPrivateFileMode);
}

base::Result<void> write_shared(const std::filesystem::path& target, std::string_view bytes,
                                mode_t mode) {
  struct stat before {};
  // lstat does not follow links, so a symbolic link at the target is refused below as not regular.
  const bool existed = ::lstat(target.c_str(), &before) == 0;
  if (existed && !S_ISREG(before.st_mode)) {
    return base::fail(base::Error::invalid_input("not a regular file: " + target.string()));
  }
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  // Creating and renaming entries needs both write and search permission on the folder. AT_EACCESS
  // tests the effective ids, which later file operations use, rather than the real ones.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    // Without folder access only an existing file can be rewritten; a new one cannot be created.
    if (!existed) return base::fail(base::Error::from_errno(EACCES, "create " + target.string()));
    return base::write_file(target, bytes);
  }
  // An existing file's permissions win over `mode`: a file at 0660 stays 0660 even when the caller
  // passes 0600.
  TRY_VOID(write_replacing(target, bytes, existed ? (before.st_mode & 07777) : mode));
  // The rename put a new file, owned by this process, in place of the old one, so root hands it
  // back to the previous owner and group.
  if (existed && ::geteuid() == 0) (void)!::chown(target.c_str(), before.st_uid, before.st_gid);
  return {};
}

base::Result<void> write_json(const std::filesystem::path& target, const base::json& value) {
  return write_json_impl(target, value);
}

base::Result<void> write_json(const std::filesystem::path& target,
                              const base::ordered_json& value) {
  return write_json_impl(target, value);
}

// Parses into the ordered form first because that keeps repeated members; to_sorted can then
// refuse {"z": 1, "z": 3} instead of silently dropping a value. Both steps add the path to their
// errors.
base::Result<std::optional<base::json>> read_json(const std::filesystem::path& path) {
  std::optional<std::string> bytes = TRY(read_if_exists(path));
  if (!bytes) return std::optional<base::json>();
  const base::ordered_json record = TRY(base::parse_json_record(*bytes).map_error(
      [&](base::Error error) { return std::move(error).context(path.string()); }));
  base::json value = TRY(base::to_sorted(record).map_error(
      [&](base::Error error) { return std::move(error).context(path.string()); }));
  return std::optional<base::json>(std::move(value));
}

base::Result<std::optional<base::ordered_json>> read_ordered_json(
    const std::filesystem::path& path) {
  std::optional<std::string> bytes = TRY(read_if_exists(path));
  if (!bytes) return std::optional<base::ordered_json>();
  base::ordered_json value = TRY(base::parse_json_record(*bytes).map_error(
      [&](base::Error error) { return std::move(error).context(path.string()); }));
  return std::optional<base::ordered_json>(std::move(value));
}

// The error_code overload reports failures without throwing.
base::Result<void> remove_dir_if_exists(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return base::fail(base::Error::from_errno(error.value(), "remove " + path.string()));
  }
  return {};
}

namespace {

// The names temporary_path_for makes.
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  // Must match the length of random_suffix: 8 bytes at two digits each.
  constexpr std::size_t kSuffix = 16;
  // The shortest match is a dot, one name character, the 5-character mark and 16 digits, 23 in
  // all. This also keeps the offsets below in range. ".tmp-" plus 16 digits is 21 and fails.
  if (name.size() < 1 + 1 + kMark.size() + kSuffix || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kSuffix);
  // The mark is looked for at a fixed distance from the end, so a target name that itself contains
  // ".tmp-" still matches.
  if (name.substr(name.size() - kSuffix - kMark.size(), kMark.size()) != kMark) return false;
  return std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return 0;
  std::size_t removed = 0;
  // A failed increment turns the iterator into the end iterator, so the loop stops there and the
  // count so far is returned.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    // symlink_status describes the link itself, so a link to a folder is not skipped as a folder,
    // and unlink removes just the link.
    const auto status = it->symlink_status(error);
    if (error || std::filesystem::is_directory(status)) continue;
    if (!is_temporary_name(it->path().filename().string())) continue;
    // Counts only what was really removed; a failed unlink does not stop the sweep.
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// Changing the byte count or the digit case here would make is_temporary_name miss the files.
std::string random_suffix() { return base::hex_lower(base::random_bytes(8)); }

}  // namespace zorv_cli_lib::fsutil
