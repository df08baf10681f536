// The private folder that the tray's images live in: the indicator loads its icons by name from
// a folder, so each process writes them into one of its own under the temporary folder. The
// process holds a lock on its folder (flock on the folder itself) while the folder lives, and
// the lock goes with the process however it ends; so a folder whose lock is free belongs to a
// process that was killed before it could remove it, and the next start removes it, while the
// folders of running processes, this user's other instances included, are left alone.
// Owned by the shell; blocking file work, any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/fs.h"
#include "base/result.h"

namespace zorv_cli_lib::gtk_shell {

// The folders' names: this prefix and six characters of mkdtemp(3).
inline constexpr std::string_view kTrayFolderPrefix = "zorv-cli-tray-";

class TrayFolder {
 public:
  // Removes what killed processes left (`sweep_tray_folders`), then makes and locks a new
  // folder of mode 0700 in `temp_dir`.
  static base::Result<TrayFolder> create(const std::filesystem::path& temp_dir);
  TrayFolder(TrayFolder&& other) noexcept
      : m_path(std::exchange(other.m_path, {})), m_lock(std::move(other.m_lock)) {}
  TrayFolder& operator=(TrayFolder&&) = delete;
  // Removes the folder and everything in it.
  ~TrayFolder();

  const std::filesystem::path& path() const { return m_path; }

 private:
  TrayFolder(std::filesystem::path path, base::UniqueFd lock)
      : m_path(std::move(path)), m_lock(std::move(lock)) {}

  std::filesystem::path m_path;
  base::UniqueFd m_lock;  // the folder, open and locked
};

// Removes the tray folders in `temp_dir` that no running process holds: folders of this user
// with the prefix, whose lock can be taken; links and everything else are left as they are.
// The number removed.
std::size_t sweep_tray_folders(const std::filesystem::path& temp_dir);

}  // namespace zorv_cli_lib::gtk_shell
