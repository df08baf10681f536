/*
 * Exercises reading, unpacking, manifest checking and archive selection on real files below a
 * sandbox folder. Hostile archives are built in memory: make_archive lets libarchive write the
 * tar, while hard_link_with_data lays out the header blocks by hand to join a link target with
 * data. Both pass through zstd into unpack_archive, and the tests then look at the disk as well as
 * at the error text. The bundle test follows the order staging uses: read_archive, unpack_archive,
 * then verify_staged_rules on the same folder.
 */
#include "helper/rules.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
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

// Points into the build folder, so the tests that use it need the application bundle to be built
// first.
fs::path bundle_archive() {
  return zorv_sim::testing::build_dir() /
         "zorv-cli.app/Contents/Resources/resources/rules/zorv-rules-20261201.tar.zst";
}

// The defaults describe a regular file, so a case gives type and link only when it wants a
// symbolic link.
struct Entry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
  std::string link;
};

// The buffer starts at the worst-case compressed size, so the output fits even when the tar does
// not shrink, and is then cut to the length that ZSTD_compress returns.
std::string zstd(std::string_view tar) {
  std::string out(ZSTD_compressBound(tar.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), tar.data(), tar.size(), 3));
  return out;
}

// A zstd-compressed tar with exactly these entries, names kept as given.
std::string make_archive(const std::vector<Entry>& entries) {
  // The tar must fit in this 1 MiB buffer, headers and padding included; libarchive reports the
  // bytes it has written through `used`.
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
    // Set only for entries with a link text, since setting a symlink target would also mark a
    // plain file as a link.
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive, so `used` is final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return zstd(std::string_view(tar.data(), used));
}

// One 512-byte ustar header block.
std::string tar_header(std::string_view name, char type, std::size_t size,
                       std::string_view link = {}) {
  // Starting from zero bytes leaves each field that is not written empty and each shorter text
  // ended by a NUL.
  std::string block(512, '\0');
  auto put = [&](std::size_t at, std::string_view text) { block.replace(at, text.size(), text); };
  put(0, name);
  put(100, "0000644");
  // Tar numbers are octal text: a size of 10 becomes "00000000012", eleven digits with the NUL of
  // the block behind them.
  put(124, fmt::format("{:011o}", size));
  put(136, "00000000000");
  block[156] = type;
  put(157, link);
  // The explicit length of 8 keeps the NUL inside the text. The literal is split because "\000" in
  // one piece would be read as a single octal escape.
  put(257, std::string_view("ustar\0"
                            "00",
                            8));
  // The checksum is defined over the block with its own eight bytes taken as spaces, so they are
  // filled before summing. Afterwards six octal digits and a NUL replace the first seven, and the
  // last space stays.
  put(148, "        ");
  unsigned sum = 0;
  // The cast matters where char is signed: a byte above 127, as in a UTF-8 name, would otherwise
  // lower the sum.
  for (char c : block) sum += static_cast<unsigned char>(c);
  put(148, fmt::format("{:06o}", sum));
  block[154] = '\0';
  return block;
}

// Rounds up to whole 512-byte blocks: 10 bytes become 512, 512 stay 512, and empty data stays
// empty.
std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// A hard link entry that carries data. An extended header makes it a pax archive, whose
// readers take the size of a link entry as data to write through the link.
std::string hard_link_with_data(std::string_view name, std::string_view target,
                                std::string_view data) {
  // A pax record begins with its own total length. "10 size=5\n" is ten bytes, so the fixed 10
  // holds only for data of one to nine bytes; "owned" has five.
  const std::string record = "10 size=" + std::to_string(data.size()) + "\n";
  std::string tar = tar_header("PaxHeader", 'x', record.size()) + padded(record);
  tar += tar_header(name, '1', data.size(), target) + padded(std::string(data));
  // Two zero blocks mark the end of a tar.
  tar += std::string(1024, '\0');
  return zstd(tar);
}

// Each test gets its own sandbox, so folders staged by one test are not seen by another.
class RulesTest : public ::testing::Test {
 protected:
  fs::path target() {
    fs::path dir = sandbox.root() / "staging";
    fs::create_directories(dir);
    return dir;
  }
  zorv_sim::testing::SandboxEnv sandbox;
};

// The positive case: the archive that ships must pass the same checks as the broken ones below,
// which shows that those checks do not refuse everything. The version and the file name are those
// of the bundled archive, so a new archive may need them changed.
TEST_F(RulesTest, BundleArchiveUnpacksAndVerifies) {
  auto bytes = read_archive(bundle_archive());
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto unpacked = unpack_archive(*bytes, target());
  ASSERT_TRUE(unpacked) << unpacked.error();
  auto version = verify_staged_rules(target());
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(*version, "2026.12.01");
  EXPECT_TRUE(fs::is_regular_file(target() / "geosite-cn.srs"));
}

// Entries are unpacked into "inner", one level below the case's folder, so that "../evil" and
// "d/evil" through the link to ".." would both land at a place the test can look at.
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

  // Bytes that are not a zstd stream fail before any tar entry is read, which the different error
  // prefix shows.
  auto garbage = unpack_archive("not zstd at all", target());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("解压失败：")) << garbage.error();
}

// A hard link that carries data would truncate and overwrite its target wherever it is, as
// root; the helper refuses every link entry, before anything is written.
TEST_F(RulesTest, HardLinksNeverReachAFileOutside) {
  // Lies beside the case folders, so "../precious" from "h-relative" names this very file, as the
  // absolute path does. The "inside" case names no outside file and must be refused too, because
  // the entry's type decides and not where the link points.
  const fs::path outside = sandbox.root() / "precious";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"absolute", outside.string()},
      {"relative", "../precious"},
      {"inside", "manifest.json"},
  };
  for (const auto& [name, link_target] : cases) {
    {
      // Written afresh for each case, so damage done in one would not show up as a failure in the
      // next. The temporary stream closes at the end of the statement, before the permissions are
      // set.
      std::ofstream(outside) << "keep me";
      fs::permissions(outside, fs::perms(0644));
    }
    const fs::path dir = sandbox.root() / ("h-" + name);
    fs::create_directories(dir);
    auto result = unpack_archive(hard_link_with_data("grab", link_target, "owned"), dir);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), "展开归档失败：不支持的条目类型：grab") << name;
    EXPECT_EQ(*base::read_file(outside), "keep me") << name;
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0644)) << name;
    // A count of 2 would mean that the link had been made even though the content was left alone.
    EXPECT_EQ(fs::hard_link_count(outside), 1U) << name;
    EXPECT_FALSE(fs::exists(dir / "grab")) << name;
  }
}

TEST_F(RulesTest, ManifestRefusals) {
  // The digest of what each case writes into "r". Cases that test another rule use it so that the
  // digest itself gives no cause for refusal.
  const std::string good = base::sha256_hex("rules");
  struct Case {
    std::string name;
    std::string manifest;
    std::string message;
  };
  // Each manifest breaks one rule and is otherwise well formed as far as the check gets, so the
  // expected message shows which rule refused it. Dropping the first digit of `good`, for example,
  // leaves 63 of the 64 that a full SHA-256 has.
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
    // A case without manifest text gets no manifest file at all, which is how the first one
    // reaches the read error.
    if (!c.manifest.empty()) std::ofstream(dir / "manifest.json") << c.manifest;
    auto result = verify_staged_rules(dir);
    ASSERT_FALSE(result) << c.name;
    // The code is the same for each refusal, also where the message speaks of an invalid item;
    // only the text tells the cases apart.
    EXPECT_EQ(result.error().code, "rule_set_missing") << c.name;
    // The text after the prefix is the JSON parser's own, so a case without a full message
    // compares just the prefix.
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
  // Two names match. The 2027 one would sort last if its ".tar.gz" ending were accepted, so the
  // check on back() would catch a pattern that is too loose.
  for (const char* name : {"zorv-rules-20260101.tar.zst", "zorv-rules-20261201.tar.zst",
                           "zorv-rules-20270101.tar.gz", "other.tar.zst"}) {
    std::ofstream(dir / name) << "x";
  }
  auto found = rules_archive_in(dir);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ(found->back().filename(), "zorv-rules-20261201.tar.zst");

  // The link leads to a valid archive, so the link itself is the one reason left to refuse it.
  fs::create_symlink(bundle_archive(), dir / "linked.tar.zst");
  EXPECT_FALSE(read_archive(dir / "linked.tar.zst")) << "never through a symbolic link";
  EXPECT_FALSE(read_archive(dir)) << "a folder is not an archive";
}

}  // namespace
}  // namespace zorv_tun::helper::macos
