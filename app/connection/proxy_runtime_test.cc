#include "app/connection/proxy_runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "app/connection/probe_kernel.h"
#include "app/connection/testing/stub_core.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/process.h"
#include "base/testing/capture_sink.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::proxy_runtime {
namespace {

using namespace std::chrono_literals;
using zorv_cli_lib::testing::eventually;
namespace fs = std::filesystem;

constexpr const char* kProfileId = "4b1c2d3e-0000-4000-8000-00000000abcd";

class ProxyRuntimeTest : public ::testing::Test {
 protected:
  base::json config() {
    // Ports the system hands out, so that tests running side by side do not collide.
    const auto mixed = probe_kernel::free_port();
    const auto clash = probe_kernel::free_port_except(mixed);
    m_clash_port = clash;
    m_mixed_port = mixed;
    return testing::stub_config(clash, "secret-1", mixed,
                                base::json::array({testing::remote_node("n1")}));
  }
  fs::path data() const { return m_env.app_data_dir(); }
  fs::path config_file() const { return data() / "proxy" / (std::string(kProfileId) + ".json"); }
  fs::path record_file() const { return data() / "proxy-runtime.json"; }
  fs::path log_file() const { return data() / "logs" / "sing-box-proxy.log"; }

  std::string read(const fs::path& path) const { return base::read_file(path).value_or(""); }

  zorv_sim::testing::SandboxEnv m_env;
  std::uint16_t m_clash_port = 0;
  std::uint16_t m_mixed_port = 0;
};

std::string link_target(pid_t pid, int fd) {
  std::error_code ignored;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd),
                          ignored)
      .string();
}

std::vector<std::string> cmdline(pid_t pid) {
  const std::string raw =
      base::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline").value_or("");
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return args;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST_F(ProxyRuntimeTest, StartRunsTheCoreWritesItsFilesAndStopRemovesThem) {
  ProxyRuntime runtime(m_env.stub_core(), data());
  const base::json cfg = config();
  auto started = runtime.start(kProfileId, cfg, m_clash_port, "secret-1", m_mixed_port);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->address, "127.0.0.1:" + std::to_string(m_clash_port));
  EXPECT_EQ(started->secret, "secret-1");
  EXPECT_EQ(started->mixed_port, m_mixed_port);
  const auto pid = static_cast<pid_t>(started->pid);

  // The child: exactly "run", "-c" and the configuration path; stdin on the null device,
  // both output streams appended to the core's log.
  const std::vector<std::string> expected_args = {m_env.stub_core().string(), "run", "-c",
                                                  config_file().string()};
  ASSERT_TRUE(eventually([&] { return cmdline(pid) == expected_args; }))
      << "core log: " << read(log_file());
  EXPECT_EQ(link_target(pid, 0), "/dev/null");
  EXPECT_EQ(link_target(pid, 1), log_file().string());
  EXPECT_EQ(link_target(pid, 2), log_file().string());

  EXPECT_EQ(mode_of(data() / "proxy"), 0700u);
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(base::parse_json(read(config_file())).value(), cfg);
  EXPECT_EQ(read(record_file()),
            fmt::format("{{\n  \"pid\": {},\n  \"clash_port\": {},\n  \"mixed_port\": {},\n"
                        "  \"config_id\": \"{}\",\n  \"config_path\": \"{}\",\n"
                        "  \"exe\": \"{}\",\n  \"creation\": null\n}}",
                        pid, m_clash_port, m_mixed_port, kProfileId, config_file().string(),
                        m_env.stub_core().string()));
  EXPECT_EQ(mode_of(record_file()), 0600u);

  EXPECT_TRUE(runtime.is_alive());
  EXPECT_EQ(runtime.clash_api(),
            (connection::ClashApi{"127.0.0.1:" + std::to_string(m_clash_port), "secret-1"}));
  EXPECT_TRUE(eventually([&] { return read(log_file()).find("started") != std::string::npos; }));

  // A second start while the core runs changes nothing.
  const std::string record_before = read(record_file());
  auto again = runtime.start(kProfileId, base::json::object(), 1, "other", 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "代理运行时已经在跑");
  EXPECT_EQ(read(record_file()), record_before);
  EXPECT_EQ(base::parse_json(read(config_file())).value(), cfg);

  ASSERT_TRUE(runtime.stop());
  EXPECT_FALSE(base::process_exists(pid));  // killed and reaped
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(fs::exists(log_file()));
  EXPECT_FALSE(runtime.is_alive());
  EXPECT_EQ(runtime.clash_api(), std::nullopt);
  // Stop with nothing running is harmless.
  EXPECT_TRUE(runtime.stop());
}

TEST_F(ProxyRuntimeTest, ChildInheritsNoDescriptorOfTheApplication) {
  // A lock the application holds must not be held by the core as well.
  auto lock = base::open_fd(m_env.home() / "held.lock", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(base::lock_exclusive(lock->get(), base::LockMode::kNonBlocking));
  // Even a descriptor opened without close-on-exec (as a library might) stays behind.
  const int leaky = ::open((m_env.home() / "held.lock").c_str(), O_RDONLY);
  ASSERT_GE(leaky, 0);

  // A core that never opens its listeners keeps only the descriptors it was given.
  m_env.set_knobs("stub-core", {{"run", {{"never_ready", true}}}});
  ProxyRuntime runtime(m_env.stub_core(), data());
  auto started = runtime.start(kProfileId, config(), m_clash_port, "s", m_mixed_port);
  ASSERT_TRUE(started) << started.error();
  const auto fd_dir = fs::path("/proc") / std::to_string(started->pid) / "fd";
  std::set<std::string> seen;
  EXPECT_TRUE(eventually([&] {
    seen.clear();
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fd_dir, ignored)) {
      seen.insert(entry.path().filename().string());
    }
    return seen == std::set<std::string>{"0", "1", "2"};
  })) << "child descriptors: "
      << seen.size();
  ::close(leaky);
  EXPECT_TRUE(runtime.stop());
}

TEST_F(ProxyRuntimeTest, StartAfterTheCoreDiedReplacesTheRecordAndAppendsTheLog) {
  m_env.set_knobs("stub-core", {{"run", {{"exit", 3}}}});
  ProxyRuntime runtime(m_env.stub_core(), data());
  auto first = runtime.start(kProfileId, config(), m_clash_port, "s1", m_mixed_port);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(eventually([&] { return !runtime.is_alive(); }));
  // The controller is still named until stop.
  EXPECT_EQ(runtime.clash_api()->secret, "s1");
  EXPECT_TRUE(fs::exists(record_file()));

  auto second = runtime.start(kProfileId, config(), m_clash_port, "s2", m_mixed_port);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->pid, first->pid);
  EXPECT_EQ(RuntimeMeta::from_json(base::parse_json_record(read(record_file())).value())->pid,
            second->pid);
  EXPECT_EQ(runtime.clash_api()->secret, "s2");
  ASSERT_TRUE(eventually([&] { return !runtime.is_alive(); }));
  const std::string log = read(log_file());
  const auto once = log.find("exit at once");
  ASSERT_NE(once, std::string::npos);
  EXPECT_NE(log.find("exit at once", once + 1), std::string::npos) << log;
  EXPECT_TRUE(runtime.stop());
}

TEST_F(ProxyRuntimeTest, FailedStartsLeaveNoConfigurationFile) {
  ProxyRuntime missing(m_env.root() / "no-such-core", data());
  auto spawn = missing.start(kProfileId, config(), m_clash_port, "s", m_mixed_port);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error(), "启动随包内核失败（" + (m_env.root() / "no-such-core").string() +
                               "）：No such file or directory");
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_EQ(missing.clash_api(), std::nullopt);

  // An id from outside never becomes a path.
  ProxyRuntime runtime(m_env.stub_core(), data());
  for (const std::string& id :
       std::vector<std::string>{"../escape", "", "a/b", "x.json", std::string(65, 'a')}) {
    auto bad = runtime.start(id, config(), m_clash_port, "s", m_mixed_port);
    ASSERT_FALSE(bad) << id;
    EXPECT_EQ(bad.error(), "配置标识不合法") << id;
  }
  EXPECT_FALSE(fs::exists(data() / "escape.json"));

  // A log that cannot be opened (a folder in its place).
  fs::remove(log_file());
  fs::create_directories(log_file());
  auto log = runtime.start(kProfileId, config(), m_clash_port, "s", m_mixed_port);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().rfind("打开代理日志失败：", 0), 0u) << log.error();
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(ProxyRuntimeTest, CleanupStaleStopsTheLeftoverCore) {
  // The core of a run that crashed: its runtime object is simply never stopped.
  ProxyRuntime crashed(m_env.stub_core(), data());
  auto started = crashed.start(kProfileId, config(), m_clash_port, "s", m_mixed_port);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return read(log_file()).find("started") != std::string::npos; }));

  base::log::CaptureSink logs;
  ProxyRuntime next(m_env.stub_core(), data());
  next.cleanup_stale();
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(eventually([&] { return !crashed.is_alive(); }));  // SIGTERM ended it
  EXPECT_NE(logs.text().find(fmt::format(
                "WARN zorv_cli_lib::proxy_runtime 清理上次遗留的代理运行时 pid={}", started->pid)),
            std::string::npos)
      << logs.text();
}

// An application started from the desktop has no locale in its environment, and its home
// folder may have a name outside ASCII: the core a crashed run left must still be recognised
// by its command line, with its pid recorded or (killed before that) without.
TEST_F(ProxyRuntimeTest, CleanupStaleStopsTheLeftoverCoreUnderANonAsciiHome) {
  const fs::path dir =
      m_env.root() / "Users" / "José Núñez" / "Library" / "Application Support" / "org.zorv.client";
  fs::create_directories(dir);
  // No locale for this test; the environment is put back however it ends.
  struct NoLocale {
    std::vector<std::pair<std::string, std::string>> saved;
    NoLocale() {
      for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"}) {
        if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
        ::unsetenv(name);
      }
    }
    ~NoLocale() {
      for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    }
  } no_locale;
  for (const bool pid_recorded : {true, false}) {
    fs::remove(dir / "logs" / "sing-box-proxy.log");  // the log grows across runs
    ProxyRuntime crashed(m_env.stub_core(), dir);
    auto started = crashed.start(kProfileId, config(), m_clash_port, "s", m_mixed_port);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually([&] {
      return read(dir / "logs" / "sing-box-proxy.log").find("started") != std::string::npos;
    }));
    if (!pid_recorded) {
      auto record = base::parse_json(read(dir / "proxy-runtime.json"));
      ASSERT_TRUE(record);
      (*record)["pid"] = 0;
      ASSERT_TRUE(base::write_file(dir / "proxy-runtime.json", record->dump()));
    }
    ProxyRuntime(m_env.stub_core(), dir).cleanup_stale();
    EXPECT_TRUE(eventually([&] { return !crashed.is_alive(); }))
        << "pid recorded: " << pid_recorded;
  }
}

// The start-up sweep runs as a task of its own, and nothing holds a connect back until it
// has run: the user may connect (after a killed run) before it gets there. The sweep must then
// still stop the killed run's core, and must not take this run's core, record or
// configuration for leftovers.
TEST_F(ProxyRuntimeTest, AStartBeforeTheStartUpSweepKeepsItsCoreAndRecord) {
  ProxyRuntime killed(m_env.stub_core(), data());
  auto left = killed.start(kProfileId, config(), m_clash_port, "s", m_mixed_port);
  ASSERT_TRUE(left) << left.error();
  ASSERT_TRUE(eventually([&] { return read(log_file()).find("started") != std::string::npos; }));

  ProxyRuntime next(m_env.stub_core(), data());
  auto started = next.start(kProfileId, config(), m_clash_port, "s", m_mixed_port);
  ASSERT_TRUE(started) << started.error();
  const std::string record = read(record_file());
  const std::string written = read(config_file());
  ASSERT_NE(record.find(fmt::format("\"pid\": {}", started->pid)), std::string::npos) << record;

  next.cleanup_stale();
  EXPECT_TRUE(eventually([&] { return !killed.is_alive(); }));  // the killed run's core
  EXPECT_TRUE(next.is_alive());
  EXPECT_EQ(::kill(static_cast<pid_t>(started->pid), 0), 0);
  EXPECT_EQ(read(record_file()), record);
  EXPECT_EQ(read(config_file()), written);

  ASSERT_TRUE(next.stop());
  EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(ProxyRuntimeTest, CleanupStaleLeavesOtherProcessesAndForeignFilesAlone) {
  // The recorded pid now belongs to another program.
  auto other = base::Child::spawn(base::Command{.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(other);
  fs::create_directories(data() / "proxy");
  ASSERT_TRUE(base::write_file(config_file(), "{}"));
  const fs::path outside = data() / "profiles.json";
  ASSERT_TRUE(base::write_file(outside, "keep"));
  const fs::path wrong_suffix = data() / "proxy" / "notes.txt";
  ASSERT_TRUE(base::write_file(wrong_suffix, "keep"));

  struct Case {
    const char* name;
    base::json record;
    bool record_kept;
    std::vector<fs::path> kept;
    std::vector<fs::path> deleted;
  };
  auto record = [&](const fs::path& config_path) {
    return base::json{{"pid", other->pid()},
                      {"clash_port", 1},
                      {"mixed_port", 2},
                      {"config_id", kProfileId},
                      {"config_path", config_path.string()},
                      {"exe", m_env.stub_core().string()},
                      {"creation", 12345}};
  };
  base::json no_pid = record(config_file());
  no_pid.erase("pid");
  // An empty text is inside every command line; such a record must not lead to a signal.
  base::json empty_exe = record(config_file());
  empty_exe["exe"] = "";
  base::json empty_config = record(config_file());
  empty_config["config_path"] = "";
  // A configuration in the proxy folder is an earlier run's whatever its record says.
  const std::vector<Case> cases = {
      {"missing pid", no_pid, true, {}, {config_file()}},
      {"empty exe", empty_exe, true, {}, {config_file()}},
      {"empty config path", empty_config, true, {}, {config_file()}},
      {"outside the proxy folder",
       record(data() / "proxy" / ".." / "profiles.json"),
       false,
       {outside},
       {}},
      {"not a json file", record(wrong_suffix), false, {wrong_suffix}, {}},
      {"pid of another program", record(config_file()), false, {}, {config_file()}},
  };
  base::log::CaptureSink logs;
  for (const auto& c : cases) {
    ASSERT_TRUE(base::write_file(config_file(), "{}"));
    ASSERT_TRUE(base::write_file(record_file(), c.record.dump()));
    ProxyRuntime(m_env.stub_core(), data()).cleanup_stale();
    EXPECT_EQ(fs::exists(record_file()), c.record_kept) << c.name;
    for (const auto& path : c.kept) EXPECT_TRUE(fs::exists(path)) << c.name << " " << path;
    for (const auto& path : c.deleted) EXPECT_FALSE(fs::exists(path)) << c.name << " " << path;
  }
  auto still = other->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the unrelated process was signalled";
  EXPECT_EQ(logs.text().find("清理上次遗留"), std::string::npos);
  EXPECT_TRUE(other->kill(SIGKILL));
}

// The record is on disk before the core starts: a core that sees no record when it starts
// could be left running by a kill with nothing to lead the next start to it.
TEST_F(ProxyRuntimeTest, TheRecordIsWrittenBeforeTheCoreStarts) {
  const fs::path core = m_env.root() / "recording-core";
  const fs::path seen = m_env.root() / "record-at-start.json";
  // Copied under another name and renamed: `seen` appears only once it is whole.
  ASSERT_TRUE(base::write_file(core,
                               "#!/bin/sh\ncp '" + record_file().string() + "' '" + seen.string() +
                                   ".part' && mv '" + seen.string() + ".part' '" + seen.string() +
                                   "'\nexec sleep 30\n",
                               0755));
  ProxyRuntime runtime(core, data());
  auto started = runtime.start(kProfileId, config(), m_clash_port, "s", m_mixed_port);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(seen); }));
  auto record = base::parse_json(read(seen));
  ASSERT_TRUE(record) << read(seen);
  EXPECT_EQ((*record)["config_path"], config_file().string());
  EXPECT_EQ(base::parse_json(read(record_file())).value()["pid"], started->pid);
  ASSERT_TRUE(runtime.stop());
  EXPECT_FALSE(fs::exists(record_file()));
}

// What a kill between the steps of a start leaves, and what the next start does with it.
TEST_F(ProxyRuntimeTest, CleanupStaleRemovesWhatAKillAtAnyStepOfAStartLeft) {
  const fs::path proxy = data() / "proxy";
  const fs::path temporary = proxy / ("." + std::string(kProfileId) + ".json.tmp-0123456789abcdef");
  const fs::path other_profile = proxy / "other-profile.json";
  auto intent = [&] {
    return base::json{{"pid", 0},
                      {"clash_port", 1},
                      {"mixed_port", 2},
                      {"config_id", kProfileId},
                      {"config_path", config_file().string()},
                      {"exe", m_env.stub_core().string()},
                      {"creation", nullptr}};
  };
  struct Case {
    const char* name;
    bool record;  // the intent record is on disk
    std::vector<fs::path> files;
  };
  const Case cases[] = {
      {"after the record", true, {}},
      {"while the configuration was written", true, {temporary}},
      {"after the configuration", true, {config_file()}},
      {"an older run's files without a record", false, {config_file(), temporary, other_profile}},
  };
  for (const Case& c : cases) {
    fs::create_directories(proxy);
    if (c.record) {
      ASSERT_TRUE(base::write_file(record_file(), intent().dump())) << c.name;
    }
    for (const fs::path& file : c.files) ASSERT_TRUE(base::write_file(file, "{}")) << c.name;
    ProxyRuntime(m_env.stub_core(), data()).cleanup_stale();
    EXPECT_FALSE(fs::exists(record_file())) << c.name;
    EXPECT_TRUE(fs::is_empty(proxy)) << c.name;
  }

  // After the spawn, before the pid was recorded: the core is found by its command line; a
  // core of the same program on another configuration is not ours to stop.
  ASSERT_TRUE(base::write_file(config_file(), config().dump()));
  const fs::path elsewhere = m_env.root() / "elsewhere.json";
  ASSERT_TRUE(base::write_file(elsewhere, config().dump()));
  auto spawn_core = [&](const fs::path& file) {
    base::Command command{.argv = {m_env.stub_core().string(), "run", "-c", file.string()}};
    command.out = base::Stdio::file(file.string() + ".log");
    command.err = base::Stdio::file(file.string() + ".log");
    return base::Child::spawn(command);
  };
  auto orphan = spawn_core(config_file());
  auto unrelated = spawn_core(elsewhere);
  ASSERT_TRUE(orphan && unrelated);
  // A dead run's core had long been running, its configuration read: these must be serving
  // before the clean-up removes the file and looks at command lines.
  for (const fs::path& file : {config_file(), elsewhere}) {
    ASSERT_TRUE(eventually([&] {
      return read(file.string() + ".log").find("started") != std::string::npos;
    })) << read(file.string() + ".log");
  }
  ASSERT_TRUE(base::write_file(record_file(), intent().dump()));
  base::log::CaptureSink logs;
  ProxyRuntime(m_env.stub_core(), data()).cleanup_stale();
  EXPECT_TRUE(eventually([&] {
    auto ended = orphan->try_wait();
    return ended && ended->has_value();
  })) << "the core with no pid in its record was stopped";
  auto still = unrelated->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
  EXPECT_NE(logs.text().find(fmt::format("清理上次遗留的代理运行时 pid={}", orphan->pid())),
            std::string::npos)
      << logs.text();
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(unrelated->kill(SIGKILL));
}

}  // namespace
}  // namespace zorv_cli_lib::proxy_runtime
