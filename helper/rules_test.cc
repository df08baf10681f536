#include "helper/rules.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/fs.h"
#include "sim/testing/sandbox.h"

namespace zorv_tun::helper::macos {
namespace {

namespace fs = std::filesystem;

fs::path bundle_archive() {
  return zorv_sim::testing::build_dir() /
         "zorv-cli.app/Contents/Resources/resources/rules/zorv-rules-20261201.tar.zst";
}

struct Entry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
  std::string link;
};

// A zstd-compressed tar with exactly these entries, names kept as given.
std::string make_archive(const std::vector<Entry>& entries) {
  std::vector<char> tar(1 << 20);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  archive_write_open_memory(a, tar.data(), tar.size(), &used);
  for (const Entry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  std::string out(ZSTD_compressBound(used), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), tar.data(), used, 3));
  return out;
}

class RulesTest : public ::testing::Test {
 protected:
  fs::path target() {
    fs::path dir = sandbox.root() / "staging";
    fs::create_directories(dir);
    return dir;
  }
  zorv_sim::testing::SandboxEnv sandbox;
};

TEST_F(RulesTest, BundleArchiveUnpacksAndVerifies) {
  auto bytes = read_archive(bundle_archive());
  ASSERT_TRUE(bytes) << bytes.error().message;
  ASSERT_TRUE(unpack_archive(*bytes, target()));
  auto version = verify_staged_rules(target());
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(*version, "2026.12.01");
  EXPECT_TRUE(fs::is_regular_file(target() / "geosite-cn.srs"));
}

TEST_F(RulesTest, UnsafeEntriesNeverLeaveTheTarget) {
  const std::vector<std::pair<std::string, std::vector<Entry>>> cases = {
      {"dot-dot", {{"../evil", "x"}}},
      {"absolute", {{"/tmp/evil-abs", "x"}}},
      {"symlink", {{"link", "", AE_IFLNK, "/etc"}}},
      {"through a link", {{"d", "", AE_IFLNK, ".."}, {"d/evil", "x"}}},
  };
  for (const auto& [name, entries] : cases) {
    const fs::path dir = sandbox.root() / ("t-" + std::to_string(&name - &cases[0].first));
    fs::create_directories(dir / "inner");
    auto result = unpack_archive(make_archive(entries), dir / "inner");
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().starts_with("展开归档失败：")) << name << ": " << result.error();
    EXPECT_FALSE(fs::exists(dir / "evil")) << name;
    EXPECT_FALSE(fs::exists(dir / "inner" / "link")) << name;
  }
  EXPECT_FALSE(fs::exists("/tmp/evil-abs"));

  auto garbage = unpack_archive("not zstd at all", target());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("解压失败：")) << garbage.error();
}

TEST_F(RulesTest, ManifestRefusals) {
  const std::string good = base::sha256_hex("rules");
  struct Case {
    std::string name;
    std::string manifest;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no manifest", "", "规则数据不可用：归档里没有 manifest.json：No such file or directory"},
      {"not json", "{", ""},
      {"no version", R"({"items":[]})", "规则数据不可用：清单缺少 version"},
      {"no items", R"({"version":"1"})", "规则数据不可用：清单缺少 items"},
      {"empty items", R"({"version":"1","items":[]})", "规则数据不可用：清单是空的"},
      {"dot-dot file",
       R"({"version":"1","items":[{"id":"a","file":"../x","sha256":")" + good + R"("}]})",
       "规则清单项不合法：file 含 ..：../x"},
      {"absolute file",
       R"({"version":"1","items":[{"id":"a","file":"/x","sha256":")" + good + R"("}]})",
       "规则清单项不合法：file 是绝对路径：/x"},
      {"slash id",
       R"({"version":"1","items":[{"id":"a/b","file":"x","sha256":")" + good + R"("}]})",
       "规则清单项不合法：id 含路径成分：a/b"},
      {"empty id", R"({"version":"1","items":[{"file":"x","sha256":")" + good + R"("}]})",
       "规则清单项不合法：id 或 file 为空"},
      {"short digest",
       R"({"version":"1","items":[{"id":"a","file":"r","sha256":")" + good.substr(1) + R"("}]})",
       "规则数据不可用：a 的哈希不是完整 sha256"},
      {"missing file",
       R"({"version":"1","items":[{"id":"a","file":"gone","sha256":")" + good + R"("}]})",
       "规则数据不可用：读取 gone 失败：No such file or directory"},
      {"changed file",
       R"({"version":"1","items":[{"id":"a","file":"r","sha256":")" + base::sha256_hex("x") +
           R"("}]})",
       "规则数据不可用：r 的哈希与清单不符"},
  };
  for (const Case& c : cases) {
    const fs::path dir = sandbox.root() / "m" / std::to_string(&c - &cases[0]);
    fs::create_directories(dir);
    std::ofstream(dir / "r") << "rules";
    if (!c.manifest.empty()) std::ofstream(dir / "manifest.json") << c.manifest;
    auto result = verify_staged_rules(dir);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, "rule_set_missing") << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(result.error().message.starts_with("规则数据不可用：清单不是合法 JSON："))
          << c.name;
    } else {
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
}

TEST_F(RulesTest, ArchiveSelectionAndReadLimits) {
  const fs::path dir = sandbox.root() / "rules-in";
  fs::create_directories(dir);
  for (const char* name : {"zorv-rules-20260101.tar.zst", "zorv-rules-20261201.tar.zst",
                           "zorv-rules-20270101.tar.gz", "other.tar.zst"}) {
    std::ofstream(dir / name) << "x";
  }
  auto found = rules_archive_in(dir);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ(found->back().filename(), "zorv-rules-20261201.tar.zst");

  fs::create_symlink(bundle_archive(), dir / "linked.tar.zst");
  EXPECT_FALSE(read_archive(dir / "linked.tar.zst")) << "never through a symbolic link";
  EXPECT_FALSE(read_archive(dir)) << "a folder is not an archive";
}

}  // namespace
}  // namespace zorv_tun::helper::macos
