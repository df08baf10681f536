#include "app/profiles/secrets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sandbox.h"
#include "base/testing/capture_sink.h"
#include "sim/sim.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::secrets {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLink =
    "https://zorv:zv_Abc-def_0123456789ABCDEFGHIJKLMNOPQRSTUVWXY@h.example/v1/mobile/profile";

// Sets ZORV_CLI_SECRET_BACKEND for the life of the object.
class BackendVariable {
 public:
  explicit BackendVariable(const char* value) {
    if (value) {
      ::setenv("ZORV_CLI_SECRET_BACKEND", value, 1);
    } else {
      ::unsetenv("ZORV_CLI_SECRET_BACKEND");
    }
  }
  ~BackendVariable() { ::unsetenv("ZORV_CLI_SECRET_BACKEND"); }
};

class SecretsTest : public ::testing::Test {
 protected:
  std::shared_ptr<zorv_platform::Keychain> keychain() {
    return zorv_platform::FileKeychain::open_default().value();
  }
  std::shared_ptr<SecretStore> open_file_store() {
    BackendVariable backend("file");
    return open(m_env.app_data_dir(), "org.zorv.client", keychain());
  }
  fs::path secrets_file() { return m_env.app_data_dir() / "secrets.enc"; }
  std::string file_text() { return base::read_file(secrets_file()).value_or("<missing>"); }
  ino_t inode() {
    struct stat info {};
    ::stat(secrets_file().c_str(), &info);
    return info.st_ino;
  }
  void set_machine_uuid(const std::string& uuid) {
    ASSERT_TRUE(
        zorv_sim::update_state("ioreg", [&](base::json& state) { state["platform_uuid"] = uuid; }));
  }

  zorv_sim::testing::SandboxEnv m_env;
};

TEST_F(SecretsTest, BackendChoice) {
  struct Case {
    const char* value;
    bool file;
  };
  for (const Case& c :
       {Case{"file", true}, Case{"  FILE \n", true}, Case{"File", true}, Case{"files", false},
        Case{"0", false}, Case{"", false}, Case{nullptr, false}, Case{"\xff", false}}) {
    BackendVariable backend(c.value);
    auto store = open(m_env.app_data_dir(), "org.zorv.client", keychain());
    EXPECT_EQ(dynamic_cast<FileStore*>(store.get()) != nullptr, c.file)
        << (c.value ? c.value : "(unset)");
    EXPECT_EQ(dynamic_cast<KeyringStore*>(store.get()) != nullptr, !c.file)
        << (c.value ? c.value : "(unset)");
  }
}

TEST_F(SecretsTest, KeyringStoreKeepsValuesAsGiven) {
  auto store = open(m_env.app_data_dir(), "org.zorv.client", keychain());
  EXPECT_EQ(store->get("p1").value(), std::nullopt);
  EXPECT_TRUE(store->remove("p1").has_value());
  ASSERT_TRUE(store->set("p1", "").has_value());
  EXPECT_EQ(store->get("p1").value(), "");
  ASSERT_TRUE(store->set("p1", " spaced ").has_value());
  EXPECT_EQ(store->get("p1").value(), " spaced ");
  ASSERT_TRUE(store->set("p2", kLink).has_value());
  EXPECT_EQ(keychain()->find_generic_password("org.zorv.client", "p2").value(), kLink);
  ASSERT_TRUE(store->remove("p2").has_value());
  EXPECT_EQ(store->get("p2").value(), std::nullopt);

  ASSERT_EQ(keychain()->set_generic_password("org.zorv.client", "bin", "\xff\xfe"), 0);
  EXPECT_EQ(store->get("bin").error(), "Data is not UTF-8 encoded");
}

TEST_F(SecretsTest, KeyringStoreErrorTexts) {
  auto store = open(m_env.app_data_dir(), "org.zorv.client", keychain());
  const std::string no_access =
      "Couldn't access platform secure storage: The specified keychain is not a valid keychain "
      "file.";
  m_env.set_knobs("keychain", {{"status", {{"*", zorv_platform::kErrSecInvalidKeychain}}}});
  EXPECT_EQ(store->get("k").error(), no_access);
  EXPECT_EQ(store->set("k", "v").error(), no_access);
  EXPECT_EQ(store->remove("k").error(), no_access);
  for (int status : {zorv_platform::kErrSecNoSuchKeychain, zorv_platform::kErrSecReadOnly,
                     zorv_platform::kErrSecNotAvailable}) {
    m_env.set_knobs("keychain", {{"status", {{"*", status}}}});
    EXPECT_EQ(store->get("k").error().rfind("Couldn't access platform secure storage: ", 0), 0u)
        << status;
  }
  m_env.set_knobs("keychain", {{"status", {{"*", -25293}}}});
  EXPECT_EQ(store->set("k", "v").error(),
            "Platform secure storage failure: The user name or passphrase you entered is not "
            "correct.");
}

TEST_F(SecretsTest, FileStoreRoundTripAndFormat) {
  auto store = open_file_store();
  EXPECT_EQ(store->get("b-profile").value(), std::nullopt);
  EXPECT_TRUE(store->remove("b-profile").has_value());
  EXPECT_FALSE(fs::exists(secrets_file()));

  ASSERT_TRUE(store->set("b-profile", std::string("  ") + kLink + "\n").has_value());
  EXPECT_EQ(store->get("b-profile").value(), kLink);
  ASSERT_TRUE(store->set("A-profile", "second").has_value());

  struct stat info {};
  ASSERT_EQ(::stat(secrets_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string text = file_text();
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find(kLink), std::string::npos) << "the link is stored in the clear";
  auto document = base::parse_ordered_json(text).value();
  std::vector<std::string> names;
  for (const auto& [name, value] : document.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"version", "A-profile", "__verify", "b-profile"}));
  EXPECT_EQ(document["version"], 0);

  // A value of only white space is refused before the file is touched.
  EXPECT_EQ(store->set("b-profile", " \t\xe3\x80\x80 ").error(), "凭据内容为空");
  EXPECT_EQ(file_text(), text);

  // A restart reads the same entries back.
  store.reset();
  auto again = open_file_store();
  EXPECT_EQ(again->get("b-profile").value(), kLink);

  // Removing a missing key writes nothing; removing the last entries deletes the file.
  ino_t before = inode();
  ASSERT_TRUE(again->remove("nobody").has_value());
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(file_text(), text);
  ASSERT_TRUE(again->remove("A-profile").has_value());
  EXPECT_TRUE(fs::exists(secrets_file()));
  ASSERT_TRUE(again->remove("b-profile").has_value());
  EXPECT_FALSE(fs::exists(secrets_file()));
}

TEST_F(SecretsTest, FileStoreDamage) {
  auto store = open_file_store();
  ASSERT_TRUE(store->set("one", "first value").has_value());
  ASSERT_TRUE(store->set("two", "second value").has_value());

  // Flip one character of an entry's Base64: its tag no longer matches.
  auto document = base::parse_ordered_json(file_text()).value();
  std::string entry = document["one"].get<std::string>();
  entry[20] = entry[20] == 'A' ? 'B' : 'A';
  document["one"] = entry;
  ASSERT_TRUE(base::write_file(secrets_file(), base::dump_pretty(document).value()));
  const std::string damaged = file_text();

  EXPECT_EQ(store->get("one").error(), "凭据文件损坏");
  EXPECT_EQ(file_text(), damaged);
  EXPECT_EQ(store->get("two").value(), "second value");
  ASSERT_TRUE(store->set("three", "third").has_value());
  EXPECT_EQ(base::parse_ordered_json(file_text()).value()["one"], entry);
  EXPECT_EQ(store->get("one").error(), "凭据文件损坏");

  // Damaged files: every operation refuses and the file stays as it was.
  for (const std::string& bad : {
           std::string("not json"),
           std::string("[]"),
           std::string("{\"version\": 1, \"a\": 5}"),
           std::string("{\"version\": 1, \"version\": 1}"),
           std::string("{\"version\": -1}"),
           std::string("{\"version\": 1.5}"),
           std::string("{\"version\": 4294967296}"),
           std::string("{\"version\": \"1\"}"),
           std::string("{\"a\": \"\xff\"}"),
       }) {
    ASSERT_TRUE(base::write_file(secrets_file(), bad));
    EXPECT_EQ(store->get("a").error(), "凭据文件损坏") << bad;
    EXPECT_EQ(store->set("a", "v").error(), "凭据文件损坏") << bad;
    EXPECT_EQ(store->remove("a").error(), "凭据文件损坏") << bad;
    EXPECT_EQ(file_text(), bad);
  }
}

TEST_F(SecretsTest, FileStoreKeepsTheVersionItRead) {
  auto store = open_file_store();
  for (const auto& [text, version] :
       {std::pair{std::string("{}"), 1}, std::pair{std::string("{\"version\": 7}"), 7}}) {
    ASSERT_TRUE(base::write_file(secrets_file(), text));
    ASSERT_TRUE(store->set("k", "v").has_value());
    EXPECT_EQ(base::parse_ordered_json(file_text()).value()["version"], version) << text;
  }
}

TEST_F(SecretsTest, KeyFollowsTheMachineUuid) {
  set_machine_uuid("11111111-2222-3333-4444-555555555555");
  ASSERT_TRUE(open_file_store()->set("k", "secret").has_value());
  EXPECT_EQ(open_file_store()->get("k").value(), "secret");

  set_machine_uuid("99999999-2222-3333-4444-555555555555");
  EXPECT_EQ(open_file_store()->get("k").error(), "凭据文件损坏");
}

TEST_F(SecretsTest, WithoutMachineIdEveryCallFails) {
  ASSERT_TRUE(
      zorv_sim::update_state("ioreg", [](base::json& state) { state.erase("platform_uuid"); }));
  auto store = open_file_store();
  EXPECT_NE(dynamic_cast<BrokenStore*>(store.get()), nullptr);
  EXPECT_EQ(store->get("k").error(), "无法获取本机机器标识");

  fs::remove(base::sandbox::system_path("/usr/sbin/ioreg"));
  store = open_file_store();
  EXPECT_EQ(store->get("k").error(), "无法获取本机机器标识");
  EXPECT_EQ(store->set("k", "v").error(), "无法获取本机机器标识");
  EXPECT_EQ(store->remove("k").error(), "无法获取本机机器标识");
  EXPECT_FALSE(fs::exists(secrets_file()));
}

TEST_F(SecretsTest, ConcurrentWritersLoseNothing) {
  auto store = open_file_store();
  std::vector<std::thread> writers;
  writers.reserve(4);
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 3; ++i) {
        std::string key = fmt::format("t{}-{}", t, i);
        EXPECT_TRUE(store->set(key, fmt::format("value of {}", key)).has_value());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 3; ++i) {
      std::string key = fmt::format("t{}-{}", t, i);
      EXPECT_EQ(store->get(key).value(), fmt::format("value of {}", key));
    }
  }
}

TEST_F(SecretsTest, NoSecretInTheLog) {
  base::log::CaptureSink capture;
  auto file = open_file_store();
  ASSERT_TRUE(file->set("k", kLink).has_value());
  ASSERT_TRUE(file->get("k").has_value());
  auto keyring = open(m_env.app_data_dir(), "org.zorv.client", keychain());
  ASSERT_TRUE(keyring->set("k", kLink).has_value());
  ASSERT_TRUE(keyring->get("k").has_value());
  EXPECT_EQ(capture.text().find("zv_Abc"), std::string::npos);
}

TEST(PlatformUuid, TakesTheQuotedValueAfterTheName) {
  struct Case {
    std::string output;
    std::optional<std::string> uuid;
  };
  const std::string device =
      "+-o MacBookPro18,3  <class IOPlatformExpertDevice, id 0x100000110, registered>\n    {\n";
  for (const Case& c : {
           Case{device + "      \"IOPlatformUUID\" = \"4B1D5C2E-7A3F-5D8E-9C1B-2E3F4A5B6C7D\"\n",
                "4B1D5C2E-7A3F-5D8E-9C1B-2E3F4A5B6C7D"},
           Case{device +
                    "      \"IOPlatformUUID\" = \"AAAA\"\r\n      \"IOPlatformUUID\" = \"BBBB\"\n",
                "AAAA"},
           // A mention without a value is passed over.
           Case{"IOPlatformUUID mentioned\n      \"IOPlatformUUID\" = \"CCCC\"\n", "CCCC"},
           Case{"\"IOPlatformUUID\" = \"\"\n\"IOPlatformUUID\" = \"DDDD\"\n", "DDDD"},
           Case{"\"IOPlatformUUID\" = \"EEEE\n", "EEEE"},
           Case{"\"IOPlatformSerialNumber\" = \"C02XXXXXXXXX\"\n", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(platform_uuid(c.output), c.uuid) << c.output;
  }
}

}  // namespace
}  // namespace zorv_cli_lib::secrets
