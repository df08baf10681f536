// A fresh folder of its own for one test, under the system's temporary folder (mode 0700, as
// mkdtemp(3) makes it), removed with everything in it when the object goes, however the test
// ended.
#pragma once

#include <filesystem>
#include <string_view>

namespace base {

class TempDir {
 public:
  // `prefix` starts the folder's name; six random characters follow.
  explicit TempDir(std::string_view prefix = "zorv-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when no folder could be made.
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace base
