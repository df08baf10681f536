#include "base/fsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/process.h"

namespace zorv_cli_lib::fsutil {
namespace {

namespace fs = std::filesystem;

// The rewriting child of the crash test is this same binary started again with these
// variables; it loops before gtest ever runs.
constexpr const char* kRewriteTargetEnv = "ZORV_FSUTIL_REWRITE_TARGET";
constexpr const char* kRewriteStartEnv = "ZORV_FSUTIL_REWRITE_START";

// Generation n of the record: a first line naming n, then filler whose size and byte change
// with n, so that a mix of two generations or a cut-off file is always told apart.
std::string generation_content(long n) {
  std::string text = "generation " + std::to_string(n) + "\n";
  text.append(static_cast<std::size_t>(32 * 1024 * (1 + n % 4)), static_cast<char>('a' + n % 26));
  return text;
}

// The generation a file holds when it holds one whole; -1 otherwise.
long whole_generation(const std::string& text) {
  constexpr std::string_view kPrefix = "generation ";
  if (text.rfind(kPrefix, 0) != 0) return -1;
  const std::size_t end = text.find('\n');
  if (end == std::string::npos) return -1;
  const long n = std::strtol(text.c_str() + kPrefix.size(), nullptr, 10);
  return text == generation_content(n) ? n : -1;
}

[[maybe_unused]] const int kRewriter = [] {
  const char* target = std::getenv(kRewriteTargetEnv);
  if (target == nullptr) return 0;
  const char* start = std::getenv(kRewriteStartEnv);
  long n = start != nullptr ? std::strtol(start, nullptr, 10) : 0;
  // Bounded so that a parent that died without killing us cannot leave us running.
  for (int i = 0; i < 100000; ++i) {
    if (!write_private(target, generation_content(++n))) std::_Exit(3);
  }
  std::_Exit(0);
}();

class FsutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("fsutil-test-" + random_suffix());
    fs::create_directory(m_dir);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  // Names in the folder that look like temporary files of `target`.
  std::vector<std::string> temporaries_of(const std::string& target) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("." + target, 0) == 0) names.push_back(name);
    }
    return names;
  }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path m_dir;
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(FsutilTest, WritePrivateIsExactAndPrivateEvenUnderUmaskZero) {
  const fs::path target = m_dir / "profiles.json";
  const mode_t previous = ::umask(0);
  ASSERT_TRUE(write_private(target, "first"));
  // Replacing a file that someone made world-readable makes it private again.
  ::chmod(target.c_str(), 0644);
  const std::string bytes("second\0with nul", 15);
  base::Result<void> written = write_private(target, bytes);
  ::umask(previous);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(slurp(target), bytes);
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_TRUE(temporaries_of("profiles.json").empty());
}

TEST_F(FsutilTest, WriteReplacingSetsTheGivenModeWhateverTheUmask) {
  const fs::path target = m_dir / "state.json";
  const mode_t previous = ::umask(077);
  base::Result<void> written = write_replacing(target, "{}", 0644);
  ::umask(previous);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(mode_of(target), 0644);
  EXPECT_TRUE(temporaries_of("state.json").empty());
}

TEST_F(FsutilTest, FailuresLeaveNoTemporaryAndTheTargetUntouched) {
  // Missing folder: the file system's not-found error.
  base::Result<void> missing = write_private(m_dir / "nope" / "x.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, base::ErrorKind::kNotFound);
  EXPECT_FALSE(fs::exists(m_dir / "nope"));

  // Rename onto a folder fails after the temporary file was written.
  fs::create_directory(m_dir / "target");
  fs::create_directory(m_dir / "target" / "inside");
  base::Result<void> onto_folder = write_private(m_dir / "target", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(fs::is_directory(m_dir / "target" / "inside"));
  EXPECT_TRUE(temporaries_of("target").empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
}

TEST_F(FsutilTest, TemporaryNameFollowsTheTarget) {
  // A target whose rename must fail shows the temporary name in the error.
  fs::create_directory(m_dir / "r\xff.json");
  base::Result<void> result = write_private(m_dir / "r\xff.json", "x");
  ASSERT_FALSE(result);
  const std::string expected = (m_dir / ".r\xef\xbf\xbd.json.tmp-").string();
  EXPECT_NE(result.error().message.find(expected), std::string::npos) << result.error().message;
}

TEST_F(FsutilTest, RandomSuffixIsSixteenLowerHexDigits) {
  const std::string a = random_suffix();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, random_suffix());
}

TEST_F(FsutilTest, WriteJsonIsPrettyWithoutFinalLineBreak) {
  base::ordered_json record = base::ordered_json::object();
  record["version"] = 1;
  record["active_id"] = nullptr;
  record["profiles"] = base::ordered_json::array();
  record["name"] = "配置 \"q\"";
  record["empty"] = base::ordered_json::object();
  ASSERT_TRUE(write_json(m_dir / "r.json", record));
  EXPECT_EQ(slurp(m_dir / "r.json"),
            "{\n  \"version\": 1,\n  \"active_id\": null,\n  \"profiles\": [],\n"
            "  \"name\": \"配置 \\\"q\\\"\",\n  \"empty\": {}\n}");

  // Keys of a plain json come out sorted.
  ASSERT_TRUE(write_json(m_dir / "s.json", base::json{{"b", 1}, {"a", {1, 2}}}));
  EXPECT_EQ(slurp(m_dir / "s.json"), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");

  // A text that is not UTF-8 cannot be written as JSON, and nothing is written.
  base::Result<void> bad = write_json(m_dir / "bad.json", base::json(std::string("\xff")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, base::ErrorKind::kInvalidData);
  EXPECT_FALSE(fs::exists(m_dir / "bad.json"));
}

TEST_F(FsutilTest, ReadJson) {
  EXPECT_EQ(*read_json(m_dir / "missing.json"), std::nullopt);
  EXPECT_EQ(*read_ordered_json(m_dir / "missing.json"), std::nullopt);

  struct Case {
    const char* name;
    const char* text;
  };
  for (const Case& c : {Case{"empty", ""}, Case{"two values", "{} {}"}, Case{"syntax", "{\"a\": }"},
                        Case{"blank", "  \n"}}) {
    ASSERT_TRUE(base::write_file(m_dir / "bad.json", c.text));
    base::Result<std::optional<base::json>> plain = read_json(m_dir / "bad.json");
    ASSERT_FALSE(plain) << c.name;
    EXPECT_EQ(plain.error().kind, base::ErrorKind::kInvalidData) << c.name;
    base::Result<std::optional<base::ordered_json>> ordered = read_ordered_json(m_dir / "bad.json");
    ASSERT_FALSE(ordered) << c.name;
    EXPECT_EQ(ordered.error().kind, base::ErrorKind::kInvalidData) << c.name;
    EXPECT_NE(ordered.error().message.find("line"), std::string::npos) << ordered.error().message;
  }

  ASSERT_TRUE(base::write_file(m_dir / "ok.json", "{\"z\": 1, \"a\": 2, \"z\": 3}\n"));
  EXPECT_EQ((*read_ordered_json(m_dir / "ok.json"))->dump(), R"({"z":1,"a":2,"z":3})");
  // A record never repeats a member; read as a plain value it would silently lose one.
  const auto repeated = read_json(m_dir / "ok.json");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().message.find("duplicate field `z`"), std::string::npos)
      << repeated.error().message;
  ASSERT_TRUE(base::write_file(m_dir / "ok.json", "{\"z\": 1, \"a\": {\"b\": 2}}"));
  EXPECT_EQ((*read_json(m_dir / "ok.json"))->dump(), R"({"a":{"b":2},"z":1})");

  // Larger than any record: refused before it is parsed.
  ASSERT_TRUE(
      base::write_file(m_dir / "big.json", "[" + std::string(base::kMaxRecordBytes, ' ') + "]"));
  EXPECT_NE(read_json(m_dir / "big.json").error().message.find("larger than"), std::string::npos);
  EXPECT_NE(read_ordered_json(m_dir / "big.json").error().message.find("larger than"),
            std::string::npos);

  // Present but unreadable: that error, not "absent".
  fs::create_directory(m_dir / "folder.json");
  base::Result<std::optional<base::json>> folder = read_json(m_dir / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().kind, base::ErrorKind::kInvalidData);
}

TEST_F(FsutilTest, RemoveDirIfExists) {
  EXPECT_TRUE(remove_dir_if_exists(m_dir / "missing"));
  fs::create_directories(m_dir / "p" / "a" / "b");
  ASSERT_TRUE(base::write_file(m_dir / "p" / "a" / "b" / "f", "x"));
  ASSERT_TRUE(base::write_file(m_dir / "p" / "g", "x"));
  EXPECT_TRUE(remove_dir_if_exists(m_dir / "p"));
  EXPECT_FALSE(fs::exists(m_dir / "p"));
}

// A writer killed at any point leaves the target holding one whole generation: the one
// before the write it was in, or the one that write made. Readers never see anything else.
TEST_F(FsutilTest, KilledWriterLeavesAWholeRecord) {
  const fs::path target = m_dir / "record.json";
  ASSERT_TRUE(write_private(target, generation_content(0)));
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::mt19937 random(std::random_device{}());

  long last = 0;
  for (int round = 0; round < 8; ++round) {
    base::Command command;
    command.argv = {self.string()};
    command.env = base::current_environment();
    base::set_env_entry(*command.env, kRewriteTargetEnv, target.string());
    base::set_env_entry(*command.env, kRewriteStartEnv, std::to_string(last));
    command.out = base::Stdio::null();
    command.err = base::Stdio::inherit();
    base::Result<base::Child> child = base::Child::spawn(command);
    ASSERT_TRUE(child) << child.error().message;

    // Let the child get a random number of writes done, reading along, then kill it at a
    // random moment of its next write.
    const long wanted = last + 1 + static_cast<long>(random() % 20);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long seen = last;
    while (seen < wanted) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the rewriter made no progress";
      const long now = whole_generation(slurp(target));
      ASSERT_GE(now, seen) << "a reader saw a partial record in round " << round;
      seen = now;
      ASSERT_FALSE(*child->try_wait()) << "the rewriter ended early";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ASSERT_TRUE(child->kill(SIGKILL));
    base::Result<base::ExitStatus> status = child->wait();
    ASSERT_TRUE(status);

    const long after = whole_generation(slurp(target));
    ASSERT_GE(after, seen) << "round " << round;
    EXPECT_EQ(mode_of(target), 0600);
    last = after;
  }

  // Temporaries of killed writers stay (nothing may remove a file another writer could
  // still be renaming); a later successful write leaves none of its own.
  const std::vector<std::string> leftovers = temporaries_of("record.json");
  ASSERT_TRUE(write_private(target, generation_content(last + 1)));
  EXPECT_EQ(temporaries_of("record.json").size(), leftovers.size());
  EXPECT_EQ(whole_generation(slurp(target)), last + 1);

  // Once no writer can be at work in the folder, its owner sweeps them away.
  EXPECT_EQ(remove_stale_temporaries(m_dir), leftovers.size());
  EXPECT_TRUE(temporaries_of("record.json").empty());
  EXPECT_EQ(whole_generation(slurp(target)), last + 1);
}

TEST_F(FsutilTest, OnlyTemporariesOfTheWriterAreSwept) {
  struct Case {
    const char* name;
    bool swept;
  };
  const Case cases[] = {
      {".profiles.json.tmp-0123456789abcdef", true},
      {".x.tmp-ffffffffffffffff", true},
      {"profiles.json", false},
      {".profiles.json", false},
      {".profiles.json.tmp-0123456789ABCDEF", false},
      {".profiles.json.tmp-0123456789abcde", false},
      {"profiles.json.tmp-0123456789abcdef", false},
      {".tmp-0123456789abcdef", false},
  };
  for (const Case& c : cases) ASSERT_TRUE(base::write_file(m_dir / c.name, "x")) << c.name;
  // A link is removed itself, never what it points at; a folder is never removed.
  fs::create_directory(m_dir / "elsewhere");
  ASSERT_TRUE(base::write_file(m_dir / "elsewhere" / "kept", "x"));
  fs::create_symlink(m_dir / "elsewhere" / "kept", m_dir / ".link.tmp-aaaaaaaaaaaaaaaa");
  fs::create_directory(m_dir / ".dir.tmp-bbbbbbbbbbbbbbbb");

  EXPECT_EQ(remove_stale_temporaries(m_dir), 3u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(m_dir / c.name), !c.swept) << c.name;
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / ".link.tmp-aaaaaaaaaaaaaaaa")));
  EXPECT_TRUE(fs::exists(m_dir / "elsewhere" / "kept"));
  EXPECT_TRUE(fs::is_directory(m_dir / ".dir.tmp-bbbbbbbbbbbbbbbb"));
  EXPECT_EQ(remove_stale_temporaries(m_dir / "missing"), 0u);
}

}  // namespace
}  // namespace zorv_cli_lib::fsutil
