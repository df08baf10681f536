#include "app/shell/gtk/tray_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zorv_cli_lib::gtk_shell {

namespace fs = std::filesystem;

namespace {

// mkdtemp(3) replaces exactly six characters.
constexpr std::string_view kTemplateTail = "XXXXXX";
// A new folder is lost only to another start's sweep that found it before its lock was taken;
// a few tries are plenty.
constexpr int kCreateAttempts = 5;

// The folder at `path`, opened without following a link, when it is a folder of this user.
base::Result<base::UniqueFd> open_own_folder(const fs::path& path) {
  auto fd = TRY(base::open_fd(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return base::fail(base::Error::from_errno(errno, "stat " + path.string()));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return base::fail(base::Error::other(path.string() + " is not this user's folder"));
  }
  return fd;
}

bool is_tray_folder_name(const std::string& name) {
  return name.size() == kTrayFolderPrefix.size() + kTemplateTail.size() &&
         name.starts_with(kTrayFolderPrefix);
}

}  // namespace

base::Result<TrayFolder> TrayFolder::create(const fs::path& temp_dir) {
  sweep_tray_folders(temp_dir);
  base::Error last = base::Error::other("no folder for the tray icons");
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string name =
        (temp_dir / (std::string(kTrayFolderPrefix) + std::string(kTemplateTail))).string();
    if (::mkdtemp(name.data()) == nullptr) {
      return base::fail(base::Error::from_errno(errno, "mkdtemp " + name));
    }
    auto folder = open_own_folder(name);
    if (!folder) {
      last = folder.error();
      continue;
    }
    // Another start's sweep that found the folder before this lock removes it while holding
    // the lock: the wait then ends on a folder that is gone, and a new one is made.
    if (auto locked = base::lock_exclusive(folder->get(), base::LockMode::kBlocking); !locked) {
      last = locked.error();
      continue;
    }
    struct stat info {};
    if (::fstat(folder->get(), &info) == 0 && info.st_nlink > 0) {
      return TrayFolder(fs::path(name), std::move(*folder));
    }
  }
  return base::fail(std::move(last));
}

TrayFolder::~TrayFolder() {
  if (m_path.empty()) return;
  // Removed before the lock is let go, so no sweep ever meets a half-removed folder unlocked.
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

std::size_t sweep_tray_folders(const fs::path& temp_dir) {
  // Listed first, removed after: the listing never runs over entries being removed.
  std::vector<fs::path> candidates;
  std::error_code ec;
  for (auto it = fs::directory_iterator(temp_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (is_tray_folder_name(it->path().filename().string())) candidates.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& path : candidates) {
    auto folder = open_own_folder(path);
    if (!folder) continue;
    if (!base::lock_exclusive(folder->get(), base::LockMode::kNonBlocking)) continue;
    std::error_code removed_ec;
    fs::remove_all(path, removed_ec);
    if (!removed_ec) ++removed;
  }
  return removed;
}

}  // namespace zorv_cli_lib::gtk_shell
