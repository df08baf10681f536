/*
 * Runs the profile store against a real directory tree under the system's temporary folder and
 * compares what its calls return with the bytes, modes and folders left on disk. The fixture opens
 * a store in a random folder of its own, and tests seed it through `upsert`, through `write_file`,
 * or by writing `profiles.json` by hand to reach states such as a broken list. Two kinds of state
 * are covered: the shared list with its active id, and the files in a folder per profile. Where a
 * result is dereferenced and compared with `std::nullopt`, the call succeeded and found nothing,
 * which is different from an error.
 */
#include "app/profiles/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/fsutil.h"

namespace zorv_cli_lib::store {
namespace {

namespace fs = std::filesystem;
using models::Profile;

// `created_at` matters only to the tests on choosing a new active profile after a removal.
// `node_count` keeps its default, which the concurrency test counts up from.
Profile make_profile(std::string id, std::int64_t created_at = 1) {
  Profile profile;
  profile.id = std::move(id);
  profile.name = "配置 " + profile.id;
  profile.source = models::SubscriptionSource{"sub.example"};
  profile.sync_state = models::SyncState::kOk;
  profile.created_at = created_at;
  profile.kernel_check = models::KernelCheck::kPassed;
  return profile;
}

// Masking with 07777 drops the file-type bits, so a folder with st_mode 040700 compares equal to
// 0700, while a stray sticky or set-id bit would still show. If stat fails, the zeroed struct
// yields mode 0 next to the recorded failure.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, so a before-and-after comparison means
// something only once the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The store sits in an optional because it comes from a factory that can fail. When the assertion
// in SetUp fails, GoogleTest skips the test body but still runs TearDown.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps runs that share the temporary folder apart.
    m_base = fs::temp_directory_path() / ("store-test-" + fsutil::random_suffix());
    // None of these nested folders exists yet, so `Store::create` has to make the parents too, in
    // a path with a space in it.
    m_root = m_base / "Library" / "Application Support" / "org.zorv.client";
    AppResult<Store> store = Store::create(m_root);
    ASSERT_TRUE(store) << store.error().debug_string();
    m_store.emplace(*std::move(store));
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(m_base, ignored);
  }

  // Ids in list order, read back from disk, so callers can check positions as well as membership.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    AppResult<ProfilesFile> file = m_store->read_file();
    EXPECT_TRUE(file);
    for (const Profile& p : file->profiles) out.push_back(p.id);
    return out;
  }

  fs::path m_base;
  fs::path m_root;
  std::optional<Store> m_store;
};

TEST_F(StoreTest, CreateMakesPrivateFoldersOnEveryStart) {
  EXPECT_EQ(mode_of(m_root), 0700);
  EXPECT_EQ(mode_of(m_root / "profiles"), 0700);
  ::chmod(m_root.c_str(), 0755);
  ::chmod((m_root / "profiles").c_str(), 0777);
  // Opening a store over existing folders must bring 0755 and 0777 back to 0700; setting the mode
  // only when a folder is first made would fail here.
  ASSERT_TRUE(Store::create(m_root));
  EXPECT_EQ(mode_of(m_root), 0700);
  EXPECT_EQ(mode_of(m_root / "profiles"), 0700);

  // A data folder that cannot be made is the file-system conversion.
  ASSERT_TRUE(base::write_file(m_base / "file", "x"));
  // A regular file stands where a parent folder is needed, so making the data folder has to fail.
  AppResult<Store> broken = Store::create(m_base / "file" / "data");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "INTERNAL");
  // `rfind` with start position 0 matches only at the beginning, so this checks the fixed prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(broken.error().message.rfind("读写本地文件失败：", 0), 0u) << broken.error().message;
}

TEST_F(StoreTest, FreshStoreReadsEmptyAndCreatesNothing) {
  AppResult<ProfilesFile> file = m_store->read_file();
  ASSERT_TRUE(file);
  // A missing list file is equal to a default record, not an error.
  EXPECT_EQ(*file, ProfilesFile{});
  EXPECT_EQ(*m_store->active_id(), std::nullopt);
  EXPECT_EQ(*m_store->get("a"), std::nullopt);
  EXPECT_FALSE(fs::exists(m_root / "profiles.json"));
}

TEST_F(StoreTest, UpsertAddsReplacesInPlaceAndPicksTheFirstActive) {
  ASSERT_TRUE(m_store->upsert(make_profile("a")));
  // With no active profile yet, the added one becomes active; the two later additions leave that
  // choice alone.
  EXPECT_EQ(*m_store->active_id(), "a");
  ASSERT_TRUE(m_store->upsert(make_profile("b")));
  ASSERT_TRUE(m_store->upsert(make_profile("c")));
  EXPECT_EQ(*m_store->active_id(), "a");

  Profile renamed = make_profile("b");
  renamed.name = "新名字";
  ASSERT_TRUE(m_store->upsert(renamed));
  // "b" keeps its middle position, since an upsert with a known id replaces the entry instead of
  // appending it.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*m_store->get("b"))->name, "新名字");
  EXPECT_EQ(*m_store->active_id(), "a");
  EXPECT_EQ(mode_of(m_root / "profiles.json"), 0600);

  // The file is the pretty form of the record, members in order.
  const std::string text = slurp(m_root / "profiles.json");
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"active_id\": \"a\",\n  \"profiles\": [\n    {\n"
                       "      \"id\": \"a\",\n",
                       0),
            0u)
      << text;
  // The text ends at the closing brace, without a final newline.
  EXPECT_EQ(text.back(), '}');
}

TEST_F(StoreTest, SetActive) {
  ASSERT_TRUE(m_store->upsert(make_profile("a")));
  ASSERT_TRUE(m_store->upsert(make_profile("b")));
  ASSERT_TRUE(m_store->set_active("b"));
  EXPECT_EQ(*m_store->active_id(), "b");

  const std::string before = slurp(m_root / "profiles.json");
  AppResult<void> missing = m_store->set_active("zz");
  ASSERT_FALSE(missing);
  // The whole error value is compared, so a change to the code, message or hint breaks this check.
  EXPECT_EQ(missing.error(),
            AppError::make("NOT_FOUND", "这套配置已经不存在了").with_hint("刷新列表后重新选择。"));
  // A refused change must leave the file byte for byte as it was.
  EXPECT_EQ(slurp(m_root / "profiles.json"), before);
}

TEST_F(StoreTest, RemovePicksTheNewestRemainingProfile) {
  // Left after removing "x": created_at 5, 9, 9 in list order; the later 9 wins.
  ASSERT_TRUE(m_store->upsert(make_profile("x", 100)));
  ASSERT_TRUE(m_store->upsert(make_profile("p", 5)));
  ASSERT_TRUE(m_store->upsert(make_profile("q", 9)));
  ASSERT_TRUE(m_store->upsert(make_profile("r", 9)));
  // Gives "x" a folder on disk, so the removal below has something to delete besides the list
  // entry.
  ASSERT_TRUE(m_store->write_raw("x", "{}"));
  ASSERT_TRUE(m_store->remove("x"));
  EXPECT_EQ(*m_store->active_id(), "r");
  EXPECT_EQ(ids(), (std::vector<std::string>{"p", "q", "r"}));
  EXPECT_FALSE(fs::exists(m_root / "profiles" / "x"));

  // Not the active one: the active id stays.
  ASSERT_TRUE(m_store->remove("p"));
  EXPECT_EQ(*m_store->active_id(), "r");

  // An unknown valid id rewrites the list unchanged and succeeds.
  const std::string before = slurp(m_root / "profiles.json");
  // "nobody" satisfies the id rule, so it gets past validation even though it has neither an entry
  // nor a folder.
  ASSERT_TRUE(m_store->remove("nobody"));
  EXPECT_EQ(slurp(m_root / "profiles.json"), before);

  ASSERT_TRUE(m_store->remove("r"));
  // "p" is already gone, so "q" is the only candidate left.
  EXPECT_EQ(*m_store->active_id(), "q");
  ASSERT_TRUE(m_store->remove("q"));
  // Removing the last profile clears the active id instead of leaving it pointing at a deleted
  // entry.
  EXPECT_EQ(*m_store->active_id(), std::nullopt);
  EXPECT_TRUE(ids().empty());
}

TEST_F(StoreTest, RemoveOfABadIdDropsItFromTheListButTouchesNoPath) {
  // A hand-edited list may hold an id outside the rule; its "folder" must not be deleted.
  fs::create_directories(m_root / "keep");
  ProfilesFile file;
  // Seen from the `profiles` folder, "../keep" resolves to the `keep` folder made above, which is
  // what a careless delete would hit.
  file.profiles.push_back(make_profile("../keep"));
  file.active_id = "../keep";
  // `write_file` stores the record with the bad id in it, which is how the test gets such a list
  // onto disk.
  ASSERT_TRUE(m_store->write_file(file));
  AppResult<void> removed = m_store->remove("../keep");
  // The call reports an error although the entry is gone from the list afterwards, so a failed
  // removal does not mean that nothing changed.
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, "INVALID_ARGUMENT");
  EXPECT_TRUE(fs::exists(m_root / "keep"));
  EXPECT_TRUE(ids().empty());
}

TEST_F(StoreTest, ModifyWritesOnlyWhenChanged) {
  ASSERT_TRUE(m_store->upsert(make_profile("a")));
  // The first dereference unwraps the result, the second the optional profile.
  Profile stored = **m_store->get("a");
  // Starts from a value other than the helper's kPassed, so the last `modify` below makes a
  // visible change.
  stored.kernel_check = models::KernelCheck::kUnavailable;
  ASSERT_TRUE(m_store->upsert(stored));

  // `modify` has three successful outcomes: nullopt when no profile has the id, false when the
  // callback declined the write, true when the change was stored. Here the callback would return
  // true, but there is no profile to hand it.
  EXPECT_EQ(*m_store->modify("missing", [](Profile&) { return true; }), std::nullopt);
  const std::string before = slurp(m_root / "profiles.json");
  EXPECT_EQ(*m_store->modify("a",
                             [](Profile& p) {
                               // The edit touches only the profile passed to the callback;
                               // returning false discards it.
                               p.name = "not written";
                               return false;
                             }),
            std::optional<bool>(false));
  EXPECT_EQ(slurp(m_root / "profiles.json"), before);

  EXPECT_EQ(*m_store->modify("a",
                             [](Profile& p) {
                               p.kernel_check = models::KernelCheck::kPassed;
                               return true;
                             }),
            std::optional<bool>(true));
  EXPECT_EQ((*m_store->get("a"))->kernel_check, models::KernelCheck::kPassed);
}

TEST_F(StoreTest, ConcurrentChangesLoseNoUpdate) {
  ASSERT_TRUE(m_store->upsert(make_profile("counter")));
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // A copy of the store shares its lock.
      Store store = *m_store;
      for (int i = 0; i < kRounds; ++i) {
        // Reading, changing and writing must happen under one lock. Otherwise two threads could
        // both read 7 and both write 8, losing an increment.
        EXPECT_TRUE(store.modify("counter", [](Profile& p) {
          ++p.node_count;
          return true;
        }));
        // Each thread also adds a profile of its own in its first round, so insertions compete
        // with the counter updates.
        if (i == 0) {
          EXPECT_TRUE(store.upsert(make_profile(fmt::format("t{}", t))));
        }
      }
    });
  }
  // Joining comes before the checks because the threads still use the fixture's store until they
  // end.
  for (std::thread& thread : threads) thread.join();
  // Six threads with 15 rounds make 90 increments; the list then holds the counter and six added
  // profiles, seven in all.
  EXPECT_EQ((*m_store->get("counter"))->node_count, static_cast<std::uint64_t>(kThreads * kRounds));
  EXPECT_EQ(ids().size(), static_cast<std::size_t>(kThreads + 1));
}

TEST_F(StoreTest, UnreadableListFailsEveryListOperation) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The cases fail for different reasons: a required member is absent, the JSON is cut off, a
  // known member appears twice, an enumerated kind is unknown, and 4294967296 is one more than a
  // 32-bit unsigned integer can hold.
  const Case cases[] = {
      {"profile without id",
       R"({"version":1,"active_id":null,"profiles":[{"name":"n","source":{"kind":"file","path":"p"},)"
       R"("node_count":0,"sync_state":"ok","created_at":1,"kernel_check":"passed"}]})"},
      {"syntax", "{"},
      {"duplicate member", R"({"profiles":[],"profiles":[]})"},
      {"unknown source kind",
       R"({"profiles":[{"id":"a","name":"n","source":{"kind":"ftp"},)"
       R"("node_count":0,"sync_state":"ok","created_at":1,"kernel_check":"passed"}]})"},
      {"version beyond u32", R"({"version":4294967296})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::write_file(m_root / "profiles.json", c.text));
    std::vector<AppError> errors;
    errors.push_back(m_store->get("a").error());
    errors.push_back(m_store->active_id().error());
    // Even a write has to fail here, because the existing list must be read before a profile can
    // be merged into it.
    errors.push_back(m_store->upsert(make_profile("a")).error());
    for (const AppError& error : errors) {
      EXPECT_EQ(error.code, "INTERNAL") << c.name;
      EXPECT_EQ(error.message.rfind("配置清单读不出来：", 0), 0u)
          << c.name << ": " << error.message;
      // The detail follows the prefix in the message, so the separate reason stays empty.
      EXPECT_EQ(error.reason, "");
      EXPECT_EQ(error.hint, "重试一次；仍然失败就检查应用数据目录。");
    }
    // The store never overwrites a list it cannot read.
    EXPECT_EQ(slurp(m_root / "profiles.json"), c.text) << c.name;
  }
}

TEST_F(StoreTest, ListWithUnknownMembersAndAnOldVersionReadsAndKeepsTheVersion) {
  // "extra" appears twice and is tolerated because it is unknown, unlike the repeated "profiles"
  // that the previous test refuses.
  ASSERT_TRUE(base::write_file(
      m_root / "profiles.json",
      R"({"extra":{"x":1},"profiles":[{"id":"a","name":"n","source":{"kind":"file","path":"p"},)"
      R"("node_count":0,"sync_state":"ok","created_at":1,"kernel_check":"passed","note":"x"}],)"
      R"("version":7,"extra":2})"));
  AppResult<ProfilesFile> file = m_store->read_file();
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->version, 7u);
  EXPECT_EQ(file->active_id, std::nullopt);
  // The list already holds "a" but has no active id, so adding "b" makes "b" active: what counts
  // is the missing active id, not an empty list.
  ASSERT_TRUE(m_store->upsert(make_profile("b")));
  const std::string text = slurp(m_root / "profiles.json");
  EXPECT_EQ(text.rfind("{\n  \"version\": 7,\n  \"active_id\": \"b\",", 0), 0u) << text;
  // Unknown members do not survive a rewrite, as only the fields of the record are written back.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
}

TEST_F(StoreTest, PerProfileFiles) {
  EXPECT_EQ(*m_store->read_raw("a"), std::nullopt);
  // The odd spacing and final newline would be lost if the raw text were parsed and printed again.
  const std::string raw = "{ \"outbounds\" : [ ] }\n";
  ASSERT_TRUE(m_store->write_raw("a", raw));
  EXPECT_EQ(*m_store->read_raw("a"), raw);
  EXPECT_EQ(mode_of(m_root / "profiles" / "a"), 0700);
  EXPECT_EQ(mode_of(m_root / "profiles" / "a" / "profile.json"), 0600);

  ASSERT_TRUE(m_store->write_runtime("a", base::json{{"z", 1}, {"a", 2}}));
  // "z" was given first but "a" is written first, so the output order follows the keys and not the
  // insertion.
  EXPECT_EQ(slurp(m_root / "profiles" / "a" / "runtime.json"), "{\n  \"a\": 2,\n  \"z\": 1\n}");
  ASSERT_TRUE(m_store->remove_runtime("a"));
  EXPECT_FALSE(fs::exists(m_root / "profiles" / "a" / "runtime.json"));
  // Removing a runtime file that is already gone succeeds, and so does the next call, for a
  // profile without a folder, which must not create one.
  ASSERT_TRUE(m_store->remove_runtime("a"));
  ASSERT_TRUE(m_store->remove_runtime("never-made"));
  EXPECT_FALSE(fs::exists(m_root / "profiles" / "never-made"));

  EXPECT_EQ(m_store->source_hash("a"), std::nullopt);
  ASSERT_TRUE(m_store->write_source_hash("a", "abc\n"));
  // The hash is written exactly as given; the newline is dropped on reading. A file with nothing
  // but a newline counts as no hash.
  EXPECT_EQ(slurp(m_root / "profiles" / "a" / "source.sha256"), "abc\n");
  EXPECT_EQ(m_store->source_hash("a"), "abc");
  ASSERT_TRUE(m_store->write_source_hash("a", "\n"));
  EXPECT_EQ(m_store->source_hash("a"), std::nullopt);

  // The byte 0xff cannot occur in UTF-8, so the stored text is refused instead of being returned
  // damaged.
  ASSERT_TRUE(base::write_file(m_root / "profiles" / "a" / "profile.json", "ok \xff"));
  AppResult<std::optional<std::string>> bad = m_store->read_raw("a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "INTERNAL");
  EXPECT_EQ(bad.error().hint, "重试一次；仍然失败就检查应用数据目录的权限。");
}

TEST_F(StoreTest, IdsOutsideTheRuleAreRefusedBeforeAnyPath) {
  // 64 characters is the longest accepted id; the list below starts its length check at 65.
  EXPECT_TRUE(is_valid_profile_id(std::string(64, 'a')));
  EXPECT_TRUE(is_valid_profile_id("AZaz09-"));
  const AppError invalid = AppError::make("INVALID_ARGUMENT", "配置标识不合法");
  // The explicit length 3 keeps the embedded NUL; without it the string would end at "a", which is
  // a valid id.
  for (const std::string& id :
       {std::string(), std::string(65, 'a'), std::string("a/b"), std::string(".."),
        std::string("a.b"), std::string("配置"), std::string("a b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_profile_id(id)) << id;
    EXPECT_EQ(m_store->profile_dir(id).error(), invalid) << id;
    EXPECT_EQ(m_store->read_raw(id).error(), invalid) << id;
    EXPECT_EQ(m_store->write_raw(id, "x").error(), invalid) << id;
    EXPECT_EQ(m_store->write_runtime(id, base::json::object()).error(), invalid) << id;
    EXPECT_EQ(m_store->remove_runtime(id).error(), invalid) << id;
    EXPECT_EQ(m_store->write_source_hash(id, "x").error(), invalid) << id;
    // These two lookups answer "nothing there" for a bad id, where the calls above return the
    // error.
    EXPECT_EQ(m_store->source_hash(id), std::nullopt) << id;
    EXPECT_EQ(*m_store->get(id), std::nullopt) << id;
  }
  // Nothing was made anywhere.
  EXPECT_TRUE(fs::is_empty(m_root / "profiles"));
  // The single entry is the `profiles` folder, so no list file appeared either.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_root), fs::directory_iterator()), 1);
}

TEST(StoreIdTest, NewIdIsALowerCaseUuidV4) {
  const std::string id = new_id();
  // 32 hexadecimal digits and four hyphens.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_TRUE(is_valid_profile_id(id));
  // Groups of 8 and 4 digits with their hyphens fill indexes 0 to 13, so index 14 holds the
  // version digit.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  EXPECT_NE(id, new_id());
}

}  // namespace
}  // namespace zorv_cli_lib::store
