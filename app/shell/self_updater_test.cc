/*
 * Exercises version ordering and manifest parsing as plain functions, then check, download, verify
 * and install through an updater built by the fixture. The fixture points that updater at its own
 * server and key pair, so the network tests first script the server's answer and then call the
 * updater. The install tests hand over package bytes directly and afterwards look at the
 * Applications folder under the sandbox root. Expected failures are spelled out as whole texts or
 * prefixes, so rewording an updater message means updating the tables here.
 */
#include "app/shell/self_updater.h"

#include <gtest/gtest.h>

#include "app/shell/testing/update_testing.h"
#include "base/fs.h"
#include "base/net/testing/trusting_client.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::updater {
namespace {

namespace fs = std::filesystem;
using zorv_cli_lib::testing::ArchiveEntry;
using zorv_cli_lib::testing::MinisignKeys;
using zorv_cli_lib::testing::UpdateServer;

TEST(CompareVersions, FollowsSemanticVersioning) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // -1, 0, 1
  };
  // Numbers must compare as numbers: as text, "1.0.10" would sort before "1.0.9" and "beta.10"
  // before "beta.2". A prerelease ranks below its release, a numeric identifier below an
  // alphabetic one, and a longer identifier list above its own prefix. Build metadata does not
  // count, so "1.0.7+build.5" equals "1.0.7".
  const Case cases[] = {
      {"1.0.8", "1.0.7", 1},          {"1.0.7", "1.0.7", 0},
      {"1.0.10", "1.0.9", 1},         {"1.1.0", "1.0.99", 1},
      {"2.0.0", "10.0.0", -1},        {"v1.0.8", "1.0.7", 1},
      {"1.0.8-beta.1", "1.0.8", -1},  {"1.0.8-beta.2", "1.0.8-beta.10", -1},
      {"1.0.8-1", "1.0.8-alpha", -1}, {"1.0.8-alpha", "1.0.8-alpha.1", -1},
      {"1.0.7+build.5", "1.0.7", 0},
  };
  for (const Case& c : cases) {
    auto order = compare_versions(c.a, c.b);
    ASSERT_TRUE(order) << c.a << " vs " << c.b;
    // A std::strong_ordering compares only with a literal zero, so it is folded to -1, 0 or 1 to
    // match the table's int.
    const int got = *order < 0 ? -1 : (*order > 0 ? 1 : 0);
    EXPECT_EQ(got, c.expected) << c.a << " vs " << c.b;
  }
  // In order: too few parts, a part that is no number, a leading zero, a dash with no prerelease
  // after it, empty text, and too many parts.
  for (const char* bad : {"1.0", "1.0.x", "01.0.0", "1.0.0-", "", "1.0.0.0"}) {
    EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
  }
}

TEST(ParseManifest, ReadsThePlatformEntryOrTheTopLevelPackage) {
  auto nested = parse_manifest(
      R"({"version":"v1.1.0","notes":"n","pub_date":"2026-12-01T08:00:00Z",
          "platforms":{"darwin-x86_64":{"url":"https://h/p.tar.gz","signature":"c2ln"}}})",
      "darwin-x86_64");
  ASSERT_TRUE(nested) << nested.error();
  // The leading "v" of the manifest's version is dropped in the stored one.
  EXPECT_EQ(nested->version, "1.1.0");
  EXPECT_EQ(nested->notes, "n");
  EXPECT_EQ(nested->url, "https://h/p.tar.gz");
  EXPECT_EQ(nested->signature, "c2ln");

  // With no "platforms" object, the package is read from the top level; missing notes stay nullopt
  // rather than becoming an empty string.
  auto flat =
      parse_manifest(R"({"version":"1.1.0","url":"https://h/p","signature":"s"})", "darwin-x86_64");
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ(flat->notes, std::nullopt);
  EXPECT_EQ(flat->url, "https://h/p");

  // The linux case has a valid version but lists only another platform, so the failure names the
  // requested target.
  const std::pair<const char*, const char*> refused[] = {
      {"not json", "the update manifest is not valid JSON: "},
      {"[]", "the update manifest is not an object"},
      {R"({"url":"https://h/p","signature":"s"})", "the update manifest has no valid version"},
      {R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"https://h","signature":"s"}}})",
       "the update manifest has no package for darwin-x86_64"},
      {R"({"version":"1.1.0","url":"http://h/p","signature":"s"})",
       "the update package address is not an HTTPS address"},
  };
  for (const auto& [text, prefix] : refused) {
    auto parsed = parse_manifest(text, "darwin-x86_64");
    ASSERT_FALSE(parsed) << text;
    // rfind with position 0 can match only at the start, which makes this a prefix test. The JSON
    // case needs it because the parser's own detail follows the colon.
    EXPECT_EQ(parsed.error().rfind(prefix, 0), 0u) << parsed.error();
  }
}

class SandboxUpdaterTest : public ::testing::Test {
 protected:
  // Endpoint, key and version are overwritten whatever `config` holds, so callers use it only for
  // limits. A failed creation is reported with EXPECT and yields nullptr, because ASSERT cannot be
  // used in a function that returns a value.
  std::unique_ptr<Updater> make(std::string version = "1.0.7", Config config = {}) {
    config.endpoint = server.manifest_url();
    config.public_key = keys.public_key();
    config.current_version = std::move(version);
    auto made = SandboxUpdater::create(std::move(config), *fetch::client_trusting(server.ca_pem()));
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }
  fs::path bundle() const { return sandbox.root() / "Applications" / "zorv-cli.app"; }

  // Members are built in this order and destroyed in reverse, so the sandbox exists before the
  // server starts and outlives it.
  zorv_sim::testing::SandboxEnv sandbox;
  MinisignKeys keys;
  UpdateServer server;
};

TEST_F(SandboxUpdaterTest, NeedsAnHttpsEndpointAndAKey) {
  auto client = *fetch::client();
  EXPECT_EQ(SandboxUpdater::create(Config{.public_key = keys.public_key()}, client).error(),
            "这个版本没有配置应用更新（缺少更新地址）");
  // Both settings are present here, so the configuration counts as set and the refusal is about
  // the address scheme instead.
  EXPECT_EQ(SandboxUpdater::create(
                Config{.endpoint = "http://h/x", .public_key = keys.public_key()}, client)
                .error(),
            "the update endpoint is not an HTTPS address");
  EXPECT_EQ(SandboxUpdater::create(Config{.endpoint = server.manifest_url()}, client).error(),
            "这个版本没有配置应用更新（缺少更新公钥）");
}

TEST_F(SandboxUpdaterTest, CheckFindsOnlyNewerVersions) {
  auto updater = make("1.0.7");
  struct Case {
    const char* version;
    bool found;
  };
  // "1.0.7-rc.1" is a prerelease of the running 1.0.7 and so ranks as older, not newer.
  for (const Case& c : {Case{"1.0.8", true}, Case{"1.0.7", false}, Case{"1.0.6", false},
                        Case{"1.0.7-rc.1", false}}) {
    server.set_manifest(server.manifest_for(c.version, "sig"));
    auto checked = updater->check();
    ASSERT_TRUE(checked) << c.version << ": " << checked.error();
    EXPECT_EQ(checked->has_value(), c.found) << c.version;
    if (c.found) {
      EXPECT_EQ((*checked)->url, server.package_url());
    }
  }
  // The status must be judged before the body: an empty object read as a manifest would instead
  // fail for its missing version.
  server.set_manifest(base::json::object(), 503);
  EXPECT_EQ(updater->check().error(), "the update server answered HTTP 503 Service Unavailable");
}

TEST_F(SandboxUpdaterTest, DownloadReportsEveryChunkWithTheAnnouncedLength) {
  auto updater = make();
  const std::string package(50000, 'p');
  // Runs once with an announced length and once without; the callback must see 50000 on every
  // chunk in the first run and nullopt in the second.
  for (bool declare : {true, false}) {
    server.set_package(package, declare, 1000);
    std::size_t received = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    auto bytes = updater->download(Update{.version = "1.0.8", .url = server.package_url()},
                                   [&](std::size_t chunk, std::optional<std::uint64_t> total) {
                                     received += chunk;
                                     totals.push_back(total);
                                   },
                                   {});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, package);
    EXPECT_EQ(received, package.size());
    ASSERT_FALSE(totals.empty());
    for (const auto& total : totals) {
      EXPECT_EQ(total, declare ? std::optional<std::uint64_t>(50000) : std::nullopt);
    }
  }
  // An error status must become an error, not a package made of the error page's bytes.
  auto missing = updater->download(Update{.url = server.manifest_url() + "-gone"}, {}, {});
  EXPECT_EQ(missing.error(), "the update download answered HTTP 404 Not Found");
}

TEST_F(SandboxUpdaterTest, DownloadStopsAtTheCapOrTheAnnouncedLength) {
  auto updater = make("1.0.7", Config{.max_package_bytes = 10000});
  struct Case {
    std::size_t size;
    bool declare;
    const char* error;  // nullptr: the package arrives whole
  };
  // The cap is inclusive: 10000 bytes pass and 10001 do not. An announced length is refused by its
  // number, while an unannounced one can only be caught by counting what arrives.
  const Case cases[] = {
      {10000, true, nullptr},
      {10000, false, nullptr},
      {10001, true, "the update package is too large: 10001 bytes announced, at most 10000"},
      {50000, false, "the update package is larger than 10000 bytes"},
  };
  for (const Case& c : cases) {
    server.set_package(std::string(c.size, 'p'), c.declare, 1000);
    std::size_t received = 0;
    auto bytes = updater->download(
        Update{.url = server.package_url()},
        [&](std::size_t chunk, std::optional<std::uint64_t>) { received += chunk; }, {});
    const std::string name = std::to_string(c.size) + (c.declare ? " declared" : " chunked");
    if (c.error == nullptr) {
      ASSERT_TRUE(bytes) << name << ": " << bytes.error();
      EXPECT_EQ(bytes->size(), c.size) << name;
    } else {
      ASSERT_FALSE(bytes) << name;
      EXPECT_EQ(bytes.error(), c.error) << name;
      // Even a refused download must not report more bytes to the callback than the cap allows.
      EXPECT_LE(received, 10000U) << name;
    }
  }
}

TEST_F(SandboxUpdaterTest, InstallRefusesPackagesThatUnpackBeyondTheLimits) {
  auto updater = make("1.0.7", Config{.unpack_limits = {.max_bytes = 1000, .max_entries = 4}});
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* error;  // nullptr: installs
  };
  // The bounds are inclusive and apply to the whole package: 600 + 600 = 1200 exceeds 1000 though
  // neither file does alone. The four empty files hit only the entry bound. The installing case
  // must stay last, since it replaces the bundle whose sing-box file the refusals look for.
  const Case cases[] = {
      {"one large file",
       {{"Contents/a", std::string(1001, 'a')}},
       "the update package unpacks to more than 1000 bytes"},
      {"files adding up",
       {{"Contents/a", std::string(600, 'a')}, {"Contents/b", std::string(600, 'b')}},
       "the update package unpacks to more than 1000 bytes"},
      {"many entries",  // the bundle folder and four files
       {{"Contents/a", ""}, {"Contents/b", ""}, {"Contents/c", ""}, {"Contents/d", ""}},
       "the update package holds more than 4 entries"},
      {"within", {{"Contents/a", std::string(1000, 'a')}}, nullptr},
  };
  for (const Case& c : cases) {
    auto installed = updater->install(Update{.version = "1.0.8"},
                                      testing::bundle_package("zorv-cli.app", c.files));
    if (c.error == nullptr) {
      EXPECT_TRUE(installed) << c.name << ": " << installed.error();
      continue;
    }
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    EXPECT_TRUE(fs::exists(bundle() / "Contents" / "Resources" / "runtime" / "sing-box")) << c.name;
    // The staging folder goes with the refusal.
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator(sandbox.root() / "Applications")) {
      ++beside;
    }
    // The count includes the bundle itself, so 1 means nothing else remains.
    EXPECT_EQ(beside, 1U) << c.name;
  }
}

TEST_F(SandboxUpdaterTest, InstallSwapsTheSandboxBundleForThePackagesOne) {
  // Establishes that the old bundle has a Resources folder; its absence later then proves
  // replacement rather than merging.
  ASSERT_TRUE(fs::exists(bundle() / "Contents" / "Resources" / "runtime" / "sing-box"));
  auto updater = make();
  const std::string package = testing::bundle_package(
      "zorv-cli.app",
      {{"Contents/MacOS/zorv-cli", "new program"}, {"Contents/Info.plist", "<plist/>"}});
  // The signature covers the finished package bytes, so the same string must go to sign, verify
  // and install.
  const Update update{.version = "1.0.8", .signature = keys.sign(package)};
  ASSERT_TRUE(updater->verify(update, package));
  ASSERT_TRUE(updater->install(update, package));
  EXPECT_EQ(*base::read_file(bundle() / "Contents" / "MacOS" / "zorv-cli"), "new program");
  EXPECT_FALSE(fs::exists(bundle() / "Contents" / "Resources"));  // the old bundle is gone
  // Unpacking must keep the owner's execute bit, or the new program could not be started.
  EXPECT_EQ(fs::status(bundle() / "Contents" / "MacOS" / "zorv-cli").permissions() &
                fs::perms::owner_exec,
            fs::perms::owner_exec);
  // Nothing is left beside the bundle.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(sandbox.root() / "Applications")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"zorv-cli.app"});
}

TEST_F(SandboxUpdaterTest, InstallRefusesPackagesThatReachOutsideOrHoldNoBundle) {
  auto updater = make();
  using Kind = ArchiveEntry::Kind;
  struct Case {
    const char* name;
    std::string package;
    const char* error;
  };
  // In the first path, one ".." cancels the bundle folder and the second climbs out of the
  // unpacking folder. The "other folder" archive is well formed and fails only on its name.
  const Case cases[] = {
      {"dot-dot", testing::tar_gz({{"zorv-cli.app/../../evil", "x", Kind::kFile}}),
       "the update package holds an unsafe path: zorv-cli.app/../../evil"},
      {"absolute", testing::tar_gz({{"/tmp/evil", "x", Kind::kFile}}),
       "the update package holds an unsafe path: /tmp/evil"},
      {"symlink",
       testing::tar_gz({{"zorv-cli.app/", "", Kind::kFolder},
                        {"zorv-cli.app/Contents", "/etc", Kind::kSymlink}}),
       "the update package holds a link or special file: zorv-cli.app/Contents"},
      {"other folder", testing::bundle_package("other.app", {{"Contents/x", "x"}}),
       "the update package holds no zorv-cli.app folder"},
      {"not an archive", "plain bytes", "the update package is not a readable archive: "},
  };
  for (const Case& c : cases) {
    auto installed = updater->install(Update{.version = "1.0.8"}, c.package);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().rfind(c.error, 0), 0u) << c.name << ": " << installed.error();
    EXPECT_TRUE(fs::exists(bundle() / "Contents" / "Resources" / "runtime" / "sing-box")) << c.name;
  }
  // Looks in two folders where an escaping entry could have landed.
  EXPECT_FALSE(fs::exists(sandbox.root() / "evil"));
  EXPECT_FALSE(fs::exists(sandbox.root() / "Applications" / "evil"));
}

}  // namespace
}  // namespace zorv_cli_lib::updater
