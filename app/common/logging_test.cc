/*
 * Runs the log against real files in a temporary folder, with a fake clock set to noon on 10 May
 * 2024 in a fixed time zone, so that names, stamps and cleanup dates can be compared exactly. Most
 * tests build a Logger on the folder, log through it and read the files back byte for byte; others
 * call the formatting and cleanup functions directly. The last test goes through init and has to
 * clear the process-wide sink at its end.
 */
#include "app/common/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/testing/capture_sink.h"
#include "base/testing/fake_clock.h"

namespace zorv_cli_lib::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::log::Level;

constexpr Date kMay10{std::chrono::year(2024), std::chrono::May, std::chrono::day(10)};

// Local time in the test zone, UTC+8 with no daylight saving, so that local midnight is not
// UTC midnight.
std::chrono::system_clock::time_point local_time(Date date,
                                                 std::chrono::milliseconds since_midnight) {
  // sys_days counts from midnight UTC, and local midnight comes eight hours earlier: 00:00 on 10
  // May here is 16:00 UTC on 9 May.
  return std::chrono::sys_days(date) + since_midnight - 8h;
}

std::string slurp(const fs::path& path) {
  // Read as binary, so sizes and bytes match the disk. A file that does not exist reads as an
  // empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Index of the first line: the time stamp, the level in five characters, one blank, "t ".
constexpr std::size_t kLinePrefix = 32;

class LoggingTest : public ::testing::Test {
 protected:
  // In a TZ value the sign is reversed: "CST-8" lies eight hours ahead of UTC. Setting it for each
  // test also undoes the zone change one of them makes.
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // The random suffix keeps test runs that overlap out of each other's folder.
    m_dir = fs::temp_directory_path() / ("logging-test-" + fsutil::random_suffix());
    fs::create_directories(m_dir);
    set_now(local_time(kMay10, 12h));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  void set_now(std::chrono::system_clock::time_point when) {
    // The fake clock moves by a difference, so the target moment is turned into a distance from
    // its present time, which may be negative.
    m_clock->jump_wall(when - m_clock->wall_now());
  }
  // A line of exactly `length` bytes with target "t".
  static std::string message_for_line(std::size_t length) {
    // The extra 1 is the line break: a line of 200 bytes needs 200 - 32 - 1 = 167 message bytes.
    // Lengths below 33 would wrap around.
    return std::string(length - kLinePrefix - 1, 'm');
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
  }
  void make_file(const std::string& name, std::size_t size) const {
    std::ofstream(m_dir / name, std::ios::binary) << std::string(size, 'x');
  }

  fs::path m_dir;
  std::shared_ptr<base::FakeClock> m_clock = std::make_shared<base::FakeClock>();
};

TEST_F(LoggingTest, LineFormatAndNames) {
  const auto when = local_time(kMay10, 1h + 2min + 3s + 7ms);
  EXPECT_EQ(format_line(when, Level::kInfo, "zorv_cli_lib::connection", "你好"),
            "2024-05-10 01:02:03.007 INFO  zorv_cli_lib::connection 你好\n");
  EXPECT_EQ(format_line(when, Level::kWarn, "t", "m"), "2024-05-10 01:02:03.007 WARN  t m\n");
  EXPECT_EQ(format_line(when, Level::kError, "t", "m"), "2024-05-10 01:02:03.007 ERROR t m\n");
  // Ties kLinePrefix to the real format: 32 bytes, then "m" and the line break, 34 in all. The
  // size calculations in other tests rest on it.
  EXPECT_EQ(format_line(when, Level::kInfo, "t", "m").size(), kLinePrefix + 2);
  EXPECT_EQ(log_path_for("/l", kMay10), fs::path("/l/app-2024-05-10.log"));
  EXPECT_EQ(rotated_path_for("/l", kMay10, 2), fs::path("/l/app-2024-05-10.2.log"));
  EXPECT_EQ(local_date(local_time(kMay10, 0ms)), kMay10);
  // One millisecond before local midnight is still the day before, although both moments fall on 9
  // May in UTC.
  EXPECT_EQ(local_date(local_time(kMay10, -1ms)),
            (Date{std::chrono::year(2024), std::chrono::May, std::chrono::day(9)}));
}

TEST_F(LoggingTest, DebugAndTraceAreDropped) {
  Logger logger(m_dir, m_clock);
  logger.log(Level::kDebug, "t", "debug");
  logger.log(Level::kTrace, "t", "trace");
  logger.log(Level::kError, "t", "e");
  logger.log(Level::kWarn, "t", "w");
  logger.log(Level::kInfo, "t", "i");
  // Reading without closing the logger first also shows that lines are not held back in a buffer.
  EXPECT_EQ(slurp(log_path_for(m_dir, kMay10)),
            "2024-05-10 12:00:00.000 ERROR t e\n2024-05-10 12:00:00.000 WARN  t w\n"
            "2024-05-10 12:00:00.000 INFO  t i\n");
  EXPECT_FALSE(Logger::enabled(Level::kDebug));
  EXPECT_TRUE(Logger::enabled(Level::kInfo));
}

TEST_F(LoggingTest, LocalMidnightStartsANewFileAndCleansUp) {
  const Date may9{std::chrono::year(2024), std::chrono::May, std::chrono::day(9)};
  // 23:59:59.999 on 9 May, so that the jump of one millisecond below lands exactly on midnight.
  set_now(local_time(may9, 24h - 1ms));
  make_file("app-2024-05-03.log", 1);  // too old once it is 10 May, still kept on 9 May
  Logger logger(m_dir, m_clock);
  logger.log(Level::kInfo, "t", "before");
  // On 9 May the seven kept days start at 3 May, so the file is just inside; on 10 May they start
  // at 4 May and it falls out.
  EXPECT_TRUE(fs::exists(m_dir / "app-2024-05-03.log"));
  m_clock->jump_wall(1ms);
  logger.log(Level::kInfo, "t", "after");
  EXPECT_EQ(slurp(log_path_for(m_dir, may9)), "2024-05-09 23:59:59.999 INFO  t before\n");
  EXPECT_EQ(slurp(log_path_for(m_dir, kMay10)), "2024-05-10 00:00:00.000 INFO  t after\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"app-2024-05-09.log", "app-2024-05-10.log"}));
}

// The machine moves to another time zone while the application runs (a flight, the system's
// automatic zone): the next record is stamped and filed in the new zone's local time.
TEST_F(LoggingTest, AZoneChangeWhileRunningIsFollowed) {
  Logger logger(m_dir, m_clock);
  logger.log(Level::kInfo, "t", "east");
  ::setenv("TZ", "PST8", 1);  // UTC-8: the same instant is 20:00 the evening before
  // There is no tzset() call before this record: the logging code has to notice the new zone by
  // itself.
  logger.log(Level::kInfo, "t", "west");
  const Date may9{std::chrono::year(2024), std::chrono::May, std::chrono::day(9)};
  // Noon at UTC+8 is 04:00 UTC, which is 20:00 on 9 May at UTC-8. The day goes backwards, and the
  // record goes to the earlier day's file.
  EXPECT_EQ(local_date(m_clock->wall_now()), may9);
  EXPECT_EQ(slurp(log_path_for(m_dir, kMay10)), "2024-05-10 12:00:00.000 INFO  t east\n");
  EXPECT_EQ(slurp(log_path_for(m_dir, may9)), "2024-05-09 20:00:00.000 INFO  t west\n");
}

TEST_F(LoggingTest, RotatesWhenALineWouldPassTheLimit) {
  struct Case {
    const char* name;
    std::uint64_t existing;
    std::size_t line;
    bool rotates;
  };
  // A line may fill the file exactly to the limit. In the first row 152 bytes are free and the
  // line has 200, so it would end 48 past the limit and rotates.
  const Case cases[] = {
      {"152 below, 200-byte line", kMaxFileSize - 152, 200, true},
      {"exactly to the limit", kMaxFileSize - 200, 200, false},
      {"one past the limit", kMaxFileSize - 199, 200, true},
      {"a line longer than the limit", 10, kMaxFileSize + 5, true},
  };
  for (const Case& c : cases) {
    // Pieces left by the previous case would otherwise be mistaken for a rotation in this one.
    for (const std::string& name : files()) fs::remove(m_dir / name);
    // Written before the logger exists, so the size found on opening has to count toward the
    // limit.
    make_file("app-2024-05-10.log", c.existing);
    Logger logger(m_dir, m_clock);
    logger.log(Level::kInfo, "t", message_for_line(c.line));
    const fs::path current = log_path_for(m_dir, kMay10);
    if (c.rotates) {
      // The old content moves as a whole, and the new line is the only one in the fresh file. A
      // line longer than the limit is still written uncut.
      EXPECT_EQ(fs::file_size(rotated_path_for(m_dir, kMay10, 1)), c.existing) << c.name;
      EXPECT_EQ(fs::file_size(current), c.line) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(rotated_path_for(m_dir, kMay10, 1))) << c.name;
      EXPECT_EQ(fs::file_size(current), c.existing + c.line) << c.name;
    }
  }
  // After the over-long line the file is past the limit: the next record rotates again.
  Logger logger(m_dir, m_clock);
  logger.log(Level::kInfo, "t", "next");
  // The last case left a 10-byte ".1" and a current file of the limit plus 5 bytes; one more
  // rotation moves both up by one.
  EXPECT_EQ(fs::file_size(rotated_path_for(m_dir, kMay10, 1)), kMaxFileSize + 5);
  EXPECT_EQ(fs::file_size(rotated_path_for(m_dir, kMay10, 2)), 10u);
  EXPECT_EQ(slurp(log_path_for(m_dir, kMay10)), "2024-05-10 12:00:00.000 INFO  t next\n");
}

TEST_F(LoggingTest, KeepsAtMostTwoRotatedPieces) {
  Logger logger(m_dir, m_clock);
  // Each record fills a whole file, so every record after the first rotates.
  const std::size_t big = kMaxFileSize - 100;
  for (char tag : {'a', 'b', 'c', 'd'}) {
    std::string message = message_for_line(big);
    // Marks the first message byte, which sits at offset kLinePrefix of the line, so each file
    // shows which record it holds.
    message[0] = tag;
    logger.log(Level::kInfo, "t", message);
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"app-2024-05-10.1.log", "app-2024-05-10.2.log",
                                               "app-2024-05-10.log"}));
  // After four records "d" is current, "c" is ".1" and "b" is ".2"; "a" was dropped by the last
  // rotation.
  EXPECT_EQ(slurp(rotated_path_for(m_dir, kMay10, 2))[kLinePrefix], 'b');
  EXPECT_EQ(slurp(rotated_path_for(m_dir, kMay10, 1))[kLinePrefix], 'c');
  EXPECT_EQ(slurp(log_path_for(m_dir, kMay10))[kLinePrefix], 'd');
}

TEST_F(LoggingTest, LinesFromManyThreadsStayWholeAcrossRotations) {
  Logger logger(m_dir, m_clock);
  constexpr int kThreads = 4;
  constexpr int kLines = 800;
  // Each line takes 32 + 1 + 1000 + 1 = 1034 bytes, so the 3200 lines come to about 3.3 million
  // bytes. That is more than one file holds but less than two, so one rotation happens and no
  // piece is dropped, which lets the count below be exact.
  const std::string filler(1000, 'z');
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.log(Level::kInfo, "t", std::to_string(t) + filler);
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::size_t lines = 0;
  for (const std::string& name : files()) {
    const std::string text = slurp(m_dir / name);
    EXPECT_LE(text.size(), kMaxFileSize) << name;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      // Has to end the test: npos + 1 wraps to 0, and the loop would start over at the beginning
      // for ever.
      ASSERT_NE(end, std::string::npos) << name;
      // A line mixed with another thread's would have a different length. The thread number is a
      // single digit, so whole lines are all equally long.
      EXPECT_EQ(end - start, kLinePrefix + 1 + filler.size()) << name;
      ++lines;
      start = end + 1;
    }
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
  EXPECT_TRUE(fs::exists(rotated_path_for(m_dir, kMay10, 1)));
}

// Messages carry text from outside (a profile id the page sent, a peer's failure text): a
// line break in it must not let it forge a record of its own.
TEST_F(LoggingTest, ARecordIsOneLineWhateverItsMessageHolds) {
  Logger logger(m_dir, m_clock);
  // A complete record of its own after a line break, then a carriage return and the terminal
  // sequence that erases a line.
  const std::string forged_id =
      "x\n2024-05-10 12:00:00.000 ERROR zorv_cli_lib::connection forged\r\x1b[2K";
  logger.log(Level::kWarn, "zorv_cli_lib::commands",
             "刷新订阅失败 profile=" + forged_id + " code=NOT_FOUND");
  logger.log(Level::kInfo, "t", "tab\tkept");
  // Two records give two line breaks. The breaks and the escape character from the message appear
  // as visible text, while the tab is kept.
  EXPECT_EQ(slurp(log_path_for(m_dir, kMay10)),
            "2024-05-10 12:00:00.000 WARN  zorv_cli_lib::commands 刷新订阅失败 profile=x\\n"
            "2024-05-10 12:00:00.000 ERROR zorv_cli_lib::connection forged\\r\\x1b[2K "
            "code=NOT_FOUND\n"
            "2024-05-10 12:00:00.000 INFO  t tab\tkept\n");
}

TEST_F(LoggingTest, CleanupDeletesOnlyOldApplicationLogs) {
  // With today at 10 May, 4 May is the oldest day kept. The others stay because they are not the
  // log's own names: month 13, no date, text after the day, another prefix or another suffix.
  const std::vector<std::string> kept = {"app-2024-05-04.log",  "app-2024-05-04.1.log",
                                         "app-2024-05-10.log",  "app-2024-13-01.log",
                                         "app-word.log",        "app-.log",
                                         "app-2024-05-03x.log", "other.log",
                                         "sing-box-proxy.log",  "app-2024-05-03.txt"};
  // Rotated pieces go with their day, and a date in the previous year is compared as a date like
  // any other.
  const std::vector<std::string> deleted = {"app-2024-05-03.log", "app-2024-05-03.1.log",
                                            "app-2024-05-03.2.log", "app-2023-12-31.log"};
  for (const auto& name : kept) make_file(name, 1);
  for (const auto& name : deleted) make_file(name, 1);
  EXPECT_EQ(cleanup_old_logs(m_dir, kKeepDays, *m_clock), deleted.size());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
  EXPECT_EQ(cleanup_old_logs(m_dir / "missing", kKeepDays, *m_clock), 0u);
}

TEST_F(LoggingTest, AFolderThatCannotBeWrittenCostsOnlyTheLines) {
  make_file("logs", 1);  // a file where the folder should be
  Logger logger(m_dir / "logs", m_clock);
  logger.log(Level::kError, "t", "lost");
  // The path is still reported although nothing could be opened there.
  EXPECT_EQ(logger.current_path(), m_dir / "logs" / "app-2024-05-10.log");
  EXPECT_EQ(files(), std::vector<std::string>{"logs"});
}

// init installs process-wide state, so every case of it lives in this one test.
TEST_F(LoggingTest, InitInstallsOnceAndNeverOverAnotherSink) {
  {
    // Takes the process's sink for the length of this block, so init meets another sink; leaving
    // the block frees it for the next call.
    base::log::CaptureSink capture;
    EXPECT_EQ(init(m_dir, m_clock), std::nullopt);
    // Shows that the sink init had displaced for a moment is back and receives records.
    base::log::info("zorv_cli_lib", "to capture");
    EXPECT_EQ(capture.text(), "INFO zorv_cli_lib to capture\n");
  }

  fs::create_directories(m_dir / "logs");
  // Nine days before the clock's date, so the cleanup inside init has to remove it before the
  // first record.
  make_file("logs/app-2024-05-01.log", 1);
  std::optional<fs::path> path = init(m_dir, m_clock);
  // The path is dereferenced from here on, so an empty result must stop the test.
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, m_dir / "logs" / "app-2024-05-10.log");
  EXPECT_FALSE(fs::exists(m_dir / "logs" / "app-2024-05-01.log"));
  base::log::info("zorv_cli_lib", "zorv-cli 启动 log={}", path->string());
  base::log::debug("zorv_cli_lib", "dropped");

  // A second init changes nothing: the running sink keeps writing the same file.
  EXPECT_EQ(init(m_dir / "elsewhere", m_clock), std::nullopt);
  base::log::warn("zorv_cli_lib::store", "second");
  // Comparing the whole file also proves that the debug record was dropped and that the refused
  // second init added nothing.
  EXPECT_EQ(slurp(*path),
            "2024-05-10 12:00:00.000 INFO  zorv_cli_lib zorv-cli 启动 log=" + path->string() +
                "\n2024-05-10 12:00:00.000 WARN  zorv_cli_lib::store second\n");
  // An init that finds the log already installed returns before it creates a folder.
  EXPECT_FALSE(fs::exists(m_dir / "elsewhere"));

  // The folder is deleted after this test; later tests in this process must not log into it.
  base::log::set_sink({});
}

}  // namespace
}  // namespace zorv_cli_lib::logging
