#include "app/shell/gtk/tray_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/fs.h"
#include "base/testing/temp_dir.h"

namespace zorv_cli_lib::gtk_shell {
namespace {

namespace fs = std::filesystem;

// What a killed process leaves: a folder of the right name with its images, held by nobody.
fs::path left_behind(const fs::path& dir, const std::string& name) {
  fs::path path = dir / name;
  fs::create_directory(path);
  EXPECT_TRUE(base::write_file(path / "zorv-cli-tray-0.png", "png"));
  return path;
}

TEST(TrayFolder, LivesWithItsObjectAndTheNextStartSweepsOnlyWhatNobodyHolds) {
  base::TempDir temp("zorv-tray-folder-test-");
  ASSERT_FALSE(temp.path().empty());
  auto running = TrayFolder::create(temp.path());
  ASSERT_TRUE(running) << running.error().message;
  EXPECT_TRUE(running->path().filename().string().starts_with(kTrayFolderPrefix));
  EXPECT_EQ(fs::status(running->path()).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(base::write_file(running->path() / "zorv-cli-tray-1.png", "png"));

  const fs::path killed = left_behind(temp.path(), "zorv-cli-tray-AbC123");
  // Not the tray's: another name, a plain file and a link with the tray's name to a folder.
  const fs::path other = left_behind(temp.path(), "zorv-cli-other-AbC123");
  ASSERT_TRUE(base::write_file(temp.path() / "zorv-cli-tray-file00", "x"));
  const fs::path target = left_behind(temp.path(), "target");
  fs::create_directory_symlink(target, temp.path() / "zorv-cli-tray-link00");

  // The next start sweeps the killed one and leaves the running one in place.
  std::optional<TrayFolder> next;
  {
    auto made = TrayFolder::create(temp.path());
    ASSERT_TRUE(made) << made.error().message;
    next.emplace(std::move(*made));
  }
  EXPECT_NE(next->path(), running->path());
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running->path() / "zorv-cli-tray-1.png"));
  for (const fs::path& kept :
       {other, temp.path() / "zorv-cli-tray-file00", target / "zorv-cli-tray-0.png"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(temp.path() / "zorv-cli-tray-link00"));
  EXPECT_EQ(sweep_tray_folders(temp.path()), 0u);

  // An orderly end removes the folder itself.
  const fs::path ended = next->path();
  next.reset();
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(running->path()));
  EXPECT_EQ(sweep_tray_folders(temp.path()), 0u);
}

}  // namespace
}  // namespace zorv_cli_lib::gtk_shell
