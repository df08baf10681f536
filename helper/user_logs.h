// Per-user helper logs: "helper.log" and the proxy core's "sing-box.log" in the folder
// ".zorv-cli/helper-logs" of the home of the user who connects. The helper runs as root and
// the folder belongs to the user, so every folder and file is opened through folder
// descriptors, never through a symbolic link, and checked for type, owner, mode and link
// count before it is written. A `UserLogs` is shared by reference counting and used from any
// thread; each member has its own lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/process.h"
#include "base/result.h"
#include "helper/files.h"

namespace zorv_tun::helper::macos {

inline constexpr std::uint64_t kHelperLogLimit = 1048576;
inline constexpr std::uint64_t kSingBoxLogLimit = 5242880;

// Who a user is, as the user database says.
struct UserEntry {
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;  // this machine's path
};

// The user database, a seam so that tests never reach a real home folder.
using UserLookup = std::function<std::optional<UserEntry>(uid_t)>;

// getpwuid_r with a 4096-byte buffer; the home folder is a system path and is mapped into the
// sandbox root.
std::optional<UserEntry> system_user_lookup(uid_t uid);

// home / ".zorv-cli" (the identity record's per-user data folder name).
std::filesystem::path data_dir_under(const std::filesystem::path& home);

TextResult<void> verify_dir(int fd, uid_t uid, bool strict);
TextResult<base::UniqueFd> open_or_create_dir(int parent, std::string_view name, mode_t mode,
                                              uid_t uid, gid_t gid, bool strict);
// Opens a log for appending (created 0644). Refuses a file that is not regular, belongs to
// neither the user nor root, is writable by group or others, or has more than one link (a
// hard link the user placed there would make root write to another file).
TextResult<base::UniqueFd> open_log_at(int dir, std::string_view name, uid_t uid);
// Moves a regular file of at least `limit` bytes to "<name>.1"; errors are ignored.
void rotate_in_dir(int dir, std::string_view name, std::uint64_t limit);

class UserLogs {
 public:
  // Opens (creating where missing) the user's log folder and "helper.log".
  static TextResult<std::shared_ptr<UserLogs>> open(const UserEntry& user);

  UserLogs(const UserLogs&) = delete;
  UserLogs& operator=(const UserLogs&) = delete;

  uid_t uid() const { return m_uid; }
  const std::filesystem::path& sing_box_path() const { return m_sing_box_path; }

  void append_helper(std::string_view line);

  // Prepares "sing-box.log" for the next core: waits up to 500 ms for the previous capture,
  // starts a new generation and installs its sink. Returns the generation.
  TextResult<std::uint64_t> begin_sing_box();

  // Copies the core's output from the pipe into the sink of generation `generation` until the
  // pipe ends. The body of the capture thread.
  void pump(int read_fd, std::uint64_t generation);

  // The capture thread of the newest core signals this when it has drained its pipe.
  void set_capture_done(std::future<void> done);

 private:
  struct SingBoxSink {
    base::UniqueFd file;
    std::uint64_t written = 0;
    std::uint64_t generation = 0;
  };

  UserLogs(uid_t uid, base::UniqueFd dir, base::UniqueFd helper, std::filesystem::path sing_box);

  const uid_t m_uid;
  const base::UniqueFd m_dir;
  const std::filesystem::path m_sing_box_path;
  std::mutex m_helper_mutex;
  base::UniqueFd m_helper;
  std::mutex m_sink_mutex;
  std::optional<SingBoxSink> m_sink;
  std::mutex m_capture_mutex;
  std::optional<std::future<void>> m_capture_done;
  std::atomic<std::uint64_t> m_generation{0};
  std::atomic<bool> m_write_failed{false};
};

// Starts `command` with its standard output and error in a pipe that a thread named
// "zorv-singbox-log" drains into `logs` for `generation`.
base::Result<base::Child> spawn_with_pipe(base::Command command,
                                          const std::shared_ptr<UserLogs>& logs,
                                          std::uint64_t generation);

}  // namespace zorv_tun::helper::macos
