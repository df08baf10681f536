// The application end to end: the real `zorv-cli --headless` from the bundle mimic in a fresh
// sandbox, with the stub core and a subscription provider on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "app/shell/testing/recording_shell.h"
#include "base/fs.h"
#include "base/process.h"
#include "platform/keychain.h"
#include "sim/testing/sandbox.h"
#include "tests/e2e/headless_app.h"

namespace {

namespace fs = std::filesystem;
using Json = base::ordered_json;
using zorv_e2e::HeadlessApp;
using zorv_sim::testing::SandboxEnv;

// A presence check for lines whose value the test does not pin, such as the whole menu.
bool has_key(const Json& line, const char* key) { return line.contains(key); }

// Joins every readable file of the logs folder into one string. The error_code form of the
// iterator makes a missing folder give an empty string instead of an exception. The order of the
// files is whatever the directory yields, so callers may search the text but not rely on the
// sequence across files.
std::string read_logs(const fs::path& data_dir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / "logs", ec)) {
    if (auto text = base::read_file(entry.path())) all += *text;
  }
  return all;
}

TEST(AppE2e, StartsInOrderAndAnswersOnlyJsonLines) {
  SandboxEnv sandbox;
  auto data_dir = sandbox.app_data_dir();
  // Planted before HeadlessApp is constructed, because the constructor launches the program; the
  // check further down then shows that the start itself cleared the folder.
  fs::create_directories(data_dir / "staging" / "old");
  ASSERT_TRUE(base::write_file(data_dir / "staging" / "old" / "left.json", "{}"));
  auto picked = sandbox.root() / "nodes.json";
  ASSERT_TRUE(base::write_file(picked, zorv_cli_lib::testing::sample_config(2), 0644));

  HeadlessApp app(sandbox);
  // The first answer comes after the tray, the menu and the window of the set-up step.
  auto list = app.invoke("profiles_list");
  // The id is 1 because the harness numbers its own calls and this is the first. A fresh sandbox
  // has no profiles, hence the empty array.
  EXPECT_EQ(list, (Json{{"id", 1}, {"ok", Json::array()}}));
  auto lines = app.lines();
  // ASSERT rather than EXPECT, since the next lines index into the vector. The four are the tray
  // icon, the menu, the window and the answer to profiles_list.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], (Json{{"tray_icon", 0}}));
  EXPECT_TRUE(has_key(lines[1], "menu"));
  // The search starts at index 0, so a line that arrived earlier is found at once. Its exact place
  // among the start-up lines is left open.
  EXPECT_TRUE(app.wait_for_line(Json{{"window", "shown"}}));
  EXPECT_FALSE(fs::exists(data_dir / "staging" / "old")) << "a stale staging folder is gone";
  EXPECT_NE(read_logs(data_dir).find("INFO  zorv_cli_lib zorv-cli 启动 version=1.0.7 log=" +
                                     (data_dir / "logs").string()),
            std::string::npos);

  auto imported = app.invoke("profile_import_file", {{"path", picked.string()}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  std::string id = imported["ok"]["id"];
  // The connection observer is in place: a detail that moves the selected node reaches the
  // front end as "connection-changed" before its own answer.
  std::size_t before = app.lines().size();
  // By the time invoke returns, the answer is stored, and so is everything the program wrote
  // before it; `before` limits the searches below to lines from this call.
  auto detail = app.invoke("profile_detail", {{"id", id}});
  ASSERT_TRUE(detail.contains("ok")) << detail.dump();
  EXPECT_EQ(detail["ok"]["selected_node"], "node-1");
  // value() falls back to an empty string, so answers, which carry no "event" key, simply fail to
  // match.
  auto event = app.wait_for(
      [](const Json& l) { return l.value("event", "") == "connection-changed"; }, before);
  // The answer is looked up again by its whole content because invoke returns the line but not its
  // index.
  auto answer = app.wait_for([&](const Json& l) { return l == detail; }, before);
  ASSERT_TRUE(event && answer);
  // Lines are stored in the order they were written, so comparing indexes compares times: an event
  // at index 6 and an answer at 7 pass, the reverse fails.
  EXPECT_LT(*event, *answer);
  EXPECT_EQ(app.lines()[*event]["payload"]["selected_node"], "node-1");

  // finish also joins the reader, so the stray output checked afterwards is complete. An exit
  // without a code, as after a signal, reads as -1 and fails the comparison.
  auto status = app.finish();
  EXPECT_EQ(status.code.value_or(-1), 0) << app.stderr_text();
  EXPECT_TRUE(app.stray_output().empty());
}

// A plain file sits where the data folder belongs, so nothing can be created beneath that path and
// set-up has to give up.
TEST(AppE2e, AFatalSetUpStepEndsTheStartWithItsText) {
  SandboxEnv sandbox;
  auto data_dir = sandbox.app_data_dir();
  // The path must be free of a folder before a file can be written there.
  fs::remove_all(data_dir);
  ASSERT_TRUE(base::write_file(data_dir, "not a folder"));
  HeadlessApp app(sandbox);
  auto status = app.finish();
  EXPECT_EQ(status.code.value_or(-1), 1);
  // rfind with position 0 can match at the very start and nowhere else, which makes this a prefix
  // test; the rest of the message is left open.
  EXPECT_EQ(app.stderr_text().rfind("zorv-cli: ", 0), 0u) << app.stderr_text();
  EXPECT_TRUE(app.lines().empty()) << "nothing is shown before set-up succeeds";
}

// Follows one subscription profile and one file profile through import, duplicate lookup, refresh,
// edit, selection, rename and removal, in one running program. The steps depend on each other:
// later event counts and ids build on the earlier calls.
TEST(AppE2e, ProfilesFromFilesAndASubscription) {
  SandboxEnv sandbox;
  zorv_cli_lib::testing::SubscriptionServer server(sandbox);
  const std::string token = zorv_cli_lib::testing::token_for("e2e");
  server.answer(token, {200, zorv_cli_lib::testing::sample_config(2), {}});
  auto data_dir = sandbox.app_data_dir();
  HeadlessApp app(sandbox);

  // A file over the limit is refused by its size.
  auto big = sandbox.root() / "big.json";
  // 524289 is 512 * 1024 + 1, one byte over the limit. The content is just spaces, so it is not
  // valid JSON either; the message below shows that the size is what gets reported.
  ASSERT_TRUE(base::write_file(big, std::string(524289, ' '), 0644));
  auto refused = app.invoke("profile_import_file", {{"path", big.string()}});
  // A command that ran and failed answers with an object holding a message and a code, unlike the
  // plain string given for a malformed request in SpeaksTheHeadlessProtocol.
  EXPECT_EQ(refused["err"]["message"], "文件过大（524289 字节，上限 524288）");

  auto sub = app.invoke("profile_import_url", {{"url", server.link(token)}});
  ASSERT_TRUE(sub.contains("ok")) << sub.dump();
  std::string sub_id = sub["ok"]["id"];
  EXPECT_EQ(sub["ok"]["name"], "Zorv");
  // The same link must lead back to the profile just imported; the file lookup below does the same
  // with a path.
  auto dup = app.invoke("profile_find_duplicate_url", {{"url", server.link(token)}});
  EXPECT_EQ(dup["ok"]["id"], sub_id);
  auto picked = sandbox.root() / "local.json";
  ASSERT_TRUE(base::write_file(picked, zorv_cli_lib::testing::sample_config(1), 0644));
  auto local = app.invoke("profile_import_file", {{"path", picked.string()}});
  std::string local_id = local["ok"]["id"];
  EXPECT_EQ(app.invoke("profile_find_duplicate_file", {{"path", picked.string()}})["ok"]["id"],
            local_id);
  // One event for each successful import. The refused file and the two duplicate lookups change
  // nothing and add none.
  EXPECT_EQ(app.events("profiles-changed").size(), 2u);

  // Refresh outcomes are recorded and announced; the front end reads them from the profile.
  struct Step {
    // Status, body and headers that the provider returns to the next fetch made with this token.
    zorv_cli_lib::testing::SubscriptionServer::Answer answer;
    std::string state;
  };
  // A 401 has a state of its own, while 403 and 429 both end as "failed". The good answer comes
  // last, so the profile leaves the loop in state "ok", with the configuration made by
  // sample_config(3).
  const Step steps[] = {{{401, "", {}}, "unauthorized"},
                        {{403, "", {}}, "failed"},
                        {{429, "", {{"Retry-After", "7"}}}, "failed"},
                        {{200, zorv_cli_lib::testing::sample_config(3), {}}, "ok"}};
  // Each refresh announces the profile it answers with. (The hourly sync's first pass may
  // announce one more of its own.)
  for (const auto& step : steps) {
    // Has to be set before the refresh is invoked, as that call makes the fetch.
    server.answer(token, step.answer);
    auto refreshed = app.invoke("profile_refresh", {{"id", sub_id}});
    // A fetch that the provider turns down still answers with "ok" and the profile; the failure
    // shows in sync_state.
    EXPECT_EQ(refreshed["ok"]["sync_state"], step.state) << refreshed.dump();
    auto changed = app.events("sync-changed");
    EXPECT_NE(std::find(changed.begin(), changed.end(), refreshed["ok"]), changed.end())
        << refreshed.dump();
  }
  // A profile imported from a file cannot be refreshed. This refusal is an error of the command
  // itself, so no sync state is recorded for it, and the loop below checks that nothing was
  // announced.
  auto file_refresh = app.invoke("profile_refresh", {{"id", local_id}});
  EXPECT_EQ(file_refresh["err"]["code"], "INVALID_ARGUMENT");
  for (const auto& event : app.events("sync-changed")) {
    EXPECT_NE(event["id"], local_id) << "no event for a refused refresh";
  }

  const std::string new_token = zorv_cli_lib::testing::token_for("edited");
  // One node here against sample_config(3) in the last good refresh, so a node_count of 1 shows
  // that the edit fetched through the new link.
  server.answer(new_token, {200, zorv_cli_lib::testing::sample_config(1), {}});
  auto edited = app.invoke("profile_edit_url", {{"id", sub_id}, {"url", server.link(new_token)}});
  EXPECT_EQ(edited["ok"]["node_count"], 1);

  EXPECT_EQ(app.invoke("profile_select", {{"id", local_id}})["ok"], nullptr);
  EXPECT_EQ(app.invoke("profiles_active")["ok"], local_id);
  // The spaces around the name are trimmed before it is stored.
  EXPECT_EQ(app.invoke("profile_rename", {{"id", sub_id}, {"name", " 工作 "}})["ok"]["name"],
            "工作");
  // This removes the active profile, so the remaining one has to take over; the last event below
  // must name it.
  EXPECT_EQ(app.invoke("profile_remove", {{"id", local_id}})["ok"], nullptr);
  auto changed = app.events("profiles-changed");
  // Two events were counted after the imports; edit, select, rename and remove add four, which
  // gives 6. Refreshes are announced as "sync-changed" and do not count here.
  ASSERT_EQ(changed.size(), 6u);
  EXPECT_EQ(changed.back(), (Json{{"active_id", sub_id}}));
  auto list = app.invoke("profiles_list");
  ASSERT_EQ(list["ok"].size(), 1u);

  // The program has to be gone before its files are searched, so that nothing can still be
  // appended to them.
  EXPECT_EQ(app.finish().code.value_or(-1), 0);
  // The links live in the keychain stand-in only.
  for (const auto& secret : {token, new_token}) {
    EXPECT_EQ(base::read_file(data_dir / "profiles.json")->find(secret), std::string::npos);
    EXPECT_EQ(read_logs(data_dir).find(secret), std::string::npos);
    // The harness keeps the received lines after finish, so the whole protocol exchange can be
    // searched.
    for (const auto& line : app.lines()) EXPECT_EQ(line.dump().find(secret), std::string::npos);
  }
  auto keychain = zorv_platform::FileKeychain::open_default();
  ASSERT_TRUE(keychain);
  // The entry is keyed by the profile id. Finding the new link under it shows that the edit
  // replaced the stored one.
  auto stored = (*keychain)->find_generic_password("org.zorv.client", sub_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, server.link(new_token));
}

TEST(AppE2e, SettingsReportTheHelperRegistration) {
  SandboxEnv sandbox;
  HeadlessApp app(sandbox);
  // The service-management stand-in reads its knobs on every call, so one running program
  // answers each case as the registration stands at that moment.
  struct Case {
    const char* name;
    base::json knobs;
    const char* expected;
  };
  const Case cases[] = {
      {"plist in the bundle, never registered", base::json::object(), "not_registered"},
      {"waiting for the user's approval", {{"daemon_status", 2}}, "requires_approval"},
      {"registered and allowed", {{"daemon_status", 1}}, "enabled"},
      {"no service management on this system", {{"unavailable", true}}, "unsupported"},
  };
  for (const auto& c : cases) {
    // The knobs must be in place before settings_get, since the status is read during that call.
    sandbox.set_knobs("smappservice", c.knobs);
    auto settings = app.invoke("settings_get");
    ASSERT_TRUE(settings.contains("ok")) << c.name << ": " << settings.dump();
    EXPECT_EQ(settings["ok"]["helper_status"], c.expected) << c.name;
  }
  EXPECT_EQ(app.finish().code.value_or(-1), 0);
}

TEST(AppE2e, SpeaksTheHeadlessProtocol) {
  SandboxEnv sandbox;
  HeadlessApp app(sandbox);
  // Command names are case-sensitive: "Connect" is unknown, while "connect" on the next line gets
  // as far as the check of its arguments.
  EXPECT_EQ(app.invoke("Connect", {{"id", "x"}}), (Json{{"id", 1}, {"err", "未知命令：Connect"}}));
  // The id is a number where text is expected, so the call is refused before any profile is looked
  // up.
  EXPECT_EQ(app.invoke("connect", {{"id", 5}})["err"], "命令 connect 的参数 id 缺失或类型不对");
  app.send({{"window", "close"}});
  // Each wait in this sequence starts at the index of the previous match. Without that, the
  // "shown" line from the start-up would satisfy the later waits at once.
  auto hidden = app.wait_for_line(Json{{"window", "hidden"}});
  ASSERT_TRUE(hidden);
  app.send({{"window", "reopen"}});
  auto reopened = app.wait_for_line(Json{{"window", "shown"}}, *hidden);
  ASSERT_TRUE(reopened);
  app.send({{"window", "close"}});
  auto hidden_again = app.wait_for_line(Json{{"window", "hidden"}}, *reopened);
  ASSERT_TRUE(hidden_again);
  // The tray item must bring the window back just as a reopen request does.
  app.send({{"tray", "tray-show"}});
  ASSERT_TRUE(app.wait_for_line(Json{{"window", "shown"}}, *hidden_again));
  // A line that cannot be read is answered, with its id when one comes before the fault.
  struct Unreadable {
    const char* name;
    std::string line;
    Json expected;
  };
  // Byte positions count from 1. The first line has 44 bytes, so its fault is at 45, just past the
  // end; in the second, the comma at byte 11 stands where a value belongs. The last two are valid
  // JSON of the wrong shape, and the id "q" shows that a text id is echoed as it came.
  const std::vector<Unreadable> unreadable = {
      {"cut short",
       R"({"id":41,"invoke":"connect","args":{"id":"x")",
       {{"id", 41}, {"err", "无法读取这一行：第 45 个字节处不是合法的 JSON"}}},
      {"id after the fault",
       R"({"invoke":,"id":42})",
       {{"id", nullptr}, {"err", "无法读取这一行：第 11 个字节处不是合法的 JSON"}}},
      {"not an object",
       R"("connect")",
       {{"id", nullptr}, {"err", "无法读取这一行：每行应是一个 JSON 对象"}}},
      {"unknown kind",
       R"({"id":"q","invoke":7})",
       {{"id", "q"},
        {"err",
         "无法读取这一行：应含 invoke（命令名）、tray（菜单项）、window（close 或 reopen）"
         "或 exit_requested（true）之一"}}},
  };
  for (const auto& c : unreadable) {
    std::size_t before = app.lines().size();
    // send_raw passes the text on unchanged, which send cannot do for broken JSON.
    app.send_raw(c.line);
    EXPECT_TRUE(app.wait_for_line(c.expected, before)) << c.name;
  }
  // The sandbox has no profile "x", yet the complaint is about the mode: a value outside the fixed
  // choices is refused first.
  EXPECT_EQ(app.invoke("profile_set_connect_mode", {{"id", "x"}, {"mode", "proxy"}})["err"],
            "命令 profile_set_connect_mode 的参数 mode 取值“proxy”不对，可选值：tun、system_proxy");
  // An exit request ends the program while its input is still open.
  app.send({{"exit_requested", true}});
  // The predicate matches nothing, so the wait ends when the program closes its output, or at the
  // deadline. It comes before finish, which would close the input.
  auto ended = app.wait_for([](const Json&) { return false; });
  EXPECT_FALSE(ended);
  EXPECT_EQ(app.finish().code.value_or(-1), 0);
  EXPECT_TRUE(app.stray_output().empty());
  // The folders are named on standard error, away from the protocol.
  auto data_dir = sandbox.app_data_dir().string();
  EXPECT_NE(app.stderr_text().find("zorv-cli: 数据文件夹 " + data_dir + "\n"), std::string::npos)
      << app.stderr_text();
  // Just the start of the log file's name is pinned; what follows "app-" is left open.
  EXPECT_NE(app.stderr_text().find("zorv-cli: 日志文件 " + data_dir + "/logs/app-"),
            std::string::npos)
      << app.stderr_text();
}

TEST(AppE2e, ASecondLaunchShowsTheFirstWindowAndExits) {
  SandboxEnv sandbox;
  HeadlessApp first(sandbox);
  auto shown = first.wait_for_line(Json{{"window", "shown"}});
  ASSERT_TRUE(shown);
  first.send({{"window", "close"}});
  // The search starts from the first "shown", so the hidden line belongs to the close just sent.
  auto hidden = first.wait_for_line(Json{{"window", "hidden"}}, *shown);
  ASSERT_TRUE(hidden) << "closing only hides the window";

  // Uses the same sandbox, and therefore the same data folder, as the program that is still
  // running.
  HeadlessApp second(sandbox);
  auto status = second.finish();
  EXPECT_EQ(status.code.value_or(-1), 0) << second.stderr_text();
  EXPECT_TRUE(second.lines().empty());
  // Searching past the hidden line rules out the window's first appearance. The test sends nothing
  // to the first program in between, so the second launch is what brings the window back.
  EXPECT_TRUE(first.wait_for_line(Json{{"window", "shown"}}, *hidden + 1));
  EXPECT_EQ(first.finish().code.value_or(-1), 0);
}

// A run killed while it measured node delays leaves its probe core running and its
// configuration staged. The next start stops exactly that core (found by its staged file) and
// removes the file; the same core running any other configuration is none of its business.
TEST(AppE2e, TheNextStartStopsALeftProbeCoreAndRemovesItsFile) {
  SandboxEnv sandbox;
  const fs::path data_dir = sandbox.app_data_dir();
  // Both files have the same name and content and differ in their folder, so a match by name alone
  // would also stop the other core.
  const fs::path left_file = data_dir / "staging" / "probe-0123456789abcdef.json";
  const fs::path other_file = sandbox.home() / "probe-0123456789abcdef.json";
  const std::string config =
      R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}})";
  fs::create_directories(left_file.parent_path());
  ASSERT_TRUE(base::write_file(left_file, config));
  ASSERT_TRUE(base::write_file(other_file, config));
  sandbox.prepare_for_user();  // the files become the user's, as the dead run wrote them

  // Started as the probe core is: the bundle's core, in a session of its own, as the user.
  auto core = [&](const fs::path& file) {
    base::Command command;
    command.argv = {sandbox.stub_core().string(), "run", "-c", file.string()};
    command.out = base::Stdio::null();
    command.err = base::Stdio::null();
    command.session = base::Session::kNew;
    auto child = base::Child::spawn(sandbox.as_user(command));
    EXPECT_TRUE(child) << child.error().message;
    return std::move(child).value();
  };
  // Arguments in cmdline are separated by zero bytes, but each one stays whole, so searching for
  // the path works. A process that cannot be read counts as not running.
  auto running = [](const base::Child& child, const fs::path& file) {
    auto line = base::read_file("/proc/" + std::to_string(child.pid()) + "/cmdline");
    return line && line->find(file.string()) != std::string::npos;
  };
  base::Child left = core(left_file);
  base::Child other = core(other_file);
  // Both cores must show their file on the command line before the application starts, or it could
  // look for them too early.
  ASSERT_TRUE(zorv_e2e::wait_until([&] { return running(left, left_file); }));
  ASSERT_TRUE(zorv_e2e::wait_until([&] { return running(other, other_file); }));

  HeadlessApp app(sandbox);
  ASSERT_TRUE(app.invoke("profiles_list").contains("ok"));
  std::optional<base::ExitStatus> ended;
  // The core is a child of this test, not of the application, so the test has to collect its exit
  // status. The outer value tells whether the query worked; the inner one stays empty while the
  // core runs.
  ASSERT_TRUE(zorv_e2e::wait_until([&] {
    auto status = left.try_wait();
    if (status && *status) ended = **status;
    return ended.has_value();
  }));
  EXPECT_EQ(ended->signal.value_or(0), SIGKILL) << ended->describe();
  EXPECT_FALSE(fs::exists(left_file));
  // Checked once the left core has ended, when the clean-up has already made its choice. An empty
  // inner value means the process is still running.
  auto still = other.try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "a core of another configuration runs on";
  EXPECT_TRUE(fs::exists(other_file));
  EXPECT_EQ(app.finish().code.value_or(-1), 0) << app.stderr_text();
}

}  // namespace
