#include "base/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace base::log {
namespace {

namespace fs = std::filesystem;

// One file in a folder that may not exist yet; making room empties the file.
class OneFile final : public FilePolicy {
 public:
  OneFile(fs::path path, std::vector<std::string>& lost) : m_path(std::move(path)), m_lost(lost) {}
  fs::path path_for(std::chrono::system_clock::time_point) override { return m_path; }
  UniqueFd open(const fs::path& path, bool) override {
    auto fd = open_fd(path, O_WRONLY | O_CREAT | O_APPEND);
    return fd ? std::move(fd).value() : UniqueFd();
  }
  void make_room(const fs::path& path) override { ::truncate(path.c_str(), 0); }
  void lost(std::string_view line) override { m_lost.emplace_back(line); }

 private:
  fs::path m_path;
  std::vector<std::string>& m_lost;
};

std::string plain(std::chrono::system_clock::time_point, Level, std::string_view,
                  std::string_view message) {
  return std::string(message) + "\n";
}

std::string slurp(const fs::path& path) { return read_file(path).value_or(""); }

// The application's log keeps trying its file; the guard's gives it up and keeps its lines
// on standard error instead, so that they never split between two places.
TEST(LogFile, AFileThatCannotBeOpenedIsRetriedOrGivenUp) {
  for (const Reopen reopen : {Reopen::kRetry, Reopen::kGiveUp}) {
    TempDir dir("zorv-log-");
    const fs::path path = dir.path() / "later" / "log";
    std::vector<std::string> lost;
    FileWriter writer({.format = plain, .max_size = 100, .reopen = reopen},
                      std::make_unique<OneFile>(path, lost), std::make_shared<FakeClock>());
    writer.log(Level::kInfo, "t", "before");
    fs::create_directories(path.parent_path());
    writer.log(Level::kInfo, "t", "after");
    writer.log(Level::kDebug, "t", "dropped");
    if (reopen == Reopen::kRetry) {
      EXPECT_EQ(lost, std::vector<std::string>{"before\n"});
      EXPECT_EQ(slurp(path), "after\n");
    } else {
      EXPECT_EQ(lost, (std::vector<std::string>{"before\n", "after\n"}));
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

// A line longer than the limit: the application's log writes it whole into the emptied file,
// the guard's sends it elsewhere and keeps what it had.
TEST(LogFile, ALineThatCannotFitEvenAfterMakingRoom) {
  for (const Reopen reopen : {Reopen::kRetry, Reopen::kGiveUp}) {
    TempDir dir("zorv-log-");
    const fs::path path = dir.path() / "log";
    std::vector<std::string> lost;
    FileWriter writer({.format = plain, .max_size = 10, .reopen = reopen},
                      std::make_unique<OneFile>(path, lost), std::make_shared<FakeClock>());
    writer.log(Level::kInfo, "t", "1234");
    writer.log(Level::kInfo, "t", "1234");  // exactly to the limit
    EXPECT_EQ(slurp(path), "1234\n1234\n");
    writer.log(Level::kInfo, "t", "far too long");
    writer.log(Level::kInfo, "t", "next");
    if (reopen == Reopen::kRetry) {
      EXPECT_TRUE(lost.empty());
      EXPECT_EQ(slurp(path), "next\n") << "the long line filled the file; it was emptied again";
    } else {
      EXPECT_EQ(lost, (std::vector<std::string>{"far too long\n", "next\n"}));
      EXPECT_EQ(slurp(path), "");
    }
  }
}

}  // namespace
}  // namespace base::log
