/*
 * Sends invocations straight to dispatch_command with a recording reply and checks both the
 * immediate return value and the answer that arrives. A TestApp supplies a shell with registered
 * state, and a bare recording shell covers the case without it. Beyond the table of argument and
 * result cases, the tests hold a lock or make downloads wait for each other to observe whether the
 * dispatcher blocks and whether tasks overlap.
 */
#include "app/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/commands/profile_ops.h"
#include "app/shell/testing/recording_shell.h"

namespace zorv_cli_lib::dispatch {
namespace {

using Json = base::ordered_json;
using testing::RecordedReply;
using testing::TestApp;

// The reply is shared with the dispatcher, so a test can still wait on it after the invocation
// itself is gone.
struct Sent {
  shell::Handled handled;
  std::shared_ptr<RecordedReply> reply;
};

// The invocation is a local that dies on return, often before a task has run. Each task command
// sent this way therefore also relies on the dispatcher having taken its own hold of the arguments
// and the reply.
Sent send(shell::Shell& app, std::string command, Json args) {
  auto reply = std::make_shared<RecordedReply>();
  shell::Invocation invocation{std::move(command), std::move(args), reply};
  auto handled = run::dispatch_command(app, invocation);
  return {handled, reply};
}

// The size check makes the match exact: a fifth key fails as surely as a missing one. Empty
// strings are accepted, since only presence and type are tested.
bool is_error_record(const Json& value) {
  if (!value.is_object() || value.size() != 4) return false;
  for (const char* key : {"code", "message", "reason", "hint"}) {
    if (!value.contains(key) || !value[key].is_string()) return false;
  }
  return true;
}

TEST(Dispatcher, TheTableHasTheTwentySevenCommandsWithNineDirectOnes) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), 27u);
  std::vector<std::string_view> direct;
  for (const auto& info : table) {
    if (info.run == RunKind::kDirect) direct.push_back(info.name);
  }
  // Comparing whole vectors checks the order too, so moving a direct command within the table
  // fails here even if the set is unchanged.
  EXPECT_EQ(direct, (std::vector<std::string_view>{
                        "app_info", "app_update_status", "profiles_list", "profiles_active",
                        "profile_select", "profile_detail", "profile_rename",
                        "profile_find_duplicate_url", "profile_find_duplicate_file"}));
}

// One TestApp serves all the cases in turn. Expectations such as "ok:[]" and "ok:null" hold only
// while no earlier case adds a profile, so a new case that imports one needs its own app.
TEST(Dispatcher, ReadsArgumentsAndAnswersAsTheTableSays) {
  TestApp app;
  struct Case {
    std::string name;
    std::string command;
    Json args;
    // "unhandled", a plain text rejection, "record" (an error record), or "ok:<json>".
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"unknown name", "no_such_command", Json::object(), "unhandled"},
      {"wrong case", "Connect", {{"id", "x"}}, "unhandled"},
      {"number for a text", "connect", {{"id", 5}}, "命令 connect 的参数 id 缺失或类型不对"},
      {"null for a text",
       "profile_detail",
       {{"id", nullptr}},
       "命令 profile_detail 的参数 id 缺失或类型不对"},
      {"first argument named", "switch_node", Json::object(),
       "命令 switch_node 的参数 tag 缺失或类型不对"},
      {"second argument",
       "profile_rename",
       {{"id", "x"}},
       "命令 profile_rename 的参数 name 缺失或类型不对"},
      {"text for a boolean",
       "settings_set_autostart",
       {{"enabled", "yes"}},
       "命令 settings_set_autostart 的参数 enabled 缺失或类型不对"},
      {"arguments not an object", "profiles_list", Json::array(), "ok:[]"},
      {"mode in capitals",
       "profile_set_connect_mode",
       {{"id", "x"}, {"mode", "TUN"}},
       "命令 profile_set_connect_mode 的参数 mode 取值“TUN”不对，可选值：tun、system_proxy"},
      {"mode outside the list",
       "profile_set_connect_mode",
       {{"id", "x"}, {"mode", "proxy"}},
       "命令 profile_set_connect_mode 的参数 mode 取值“proxy”不对，可选值：tun、system_proxy"},
      {"mode exact", "profile_set_connect_mode", {{"id", "x"}, {"mode", "system_proxy"}}, "record"},
      {"scope unknown",
       "profile_set_traffic_scope",
       {{"id", "x"}, {"scope", "Smart"}},
       "命令 profile_set_traffic_scope 的参数 scope 取值“Smart”不对，可选值：smart、global"},
      {"extra keys ignored", "profiles_active", {{"unused", 1}}, "ok:null"},
      {"direct result", "app_info", Json::object(), R"(ok:{"name":"zorv-cli","version":"1.0.7"})"},
      {"body error record", "profile_select", {{"id", "missing"}}, "record"},
      {"task error record", "profile_refresh", {{"id", "missing"}}, "record"},
      {"task null result", "profile_remove", {{"id", "missing"}}, "ok:null"},
      // No update manager is registered here: the shell's own plain text.
      {"install rejects plainly", "app_update_install", Json::object(),
       "命令 app_update_install 用到的应用状态还没有就绪"},
  };
  for (const auto& c : cases) {
    auto sent = send(app.shell(), c.command, c.args);
    if (c.expect == "unhandled") {
      EXPECT_EQ(sent.handled, shell::Handled::kNotHandled) << c.name;
      // Absence can only be observed for a while: the 50 ms give a stray answer time to show up.
      EXPECT_FALSE(sent.reply->wait(std::chrono::milliseconds(50))) << c.name;
      continue;
    }
    ASSERT_EQ(sent.handled, shell::Handled::kHandled) << c.name;
    // Waiting suits both run kinds, so a case does not have to say whether its command is direct
    // or a task.
    auto answer = sent.reply->wait();
    ASSERT_TRUE(answer) << c.name;
    // A prefix test: rfind limited to position 0 matches only at the start, and substr(3) then
    // drops "ok:" to leave the expected JSON.
    if (c.expect.rfind("ok:", 0) == 0) {
      ASSERT_TRUE(answer->contains("ok")) << c.name << ": " << answer->dump();
      // Compares compact text, so key order counts: app_info has to give "name" before "version".
      EXPECT_EQ((*answer)["ok"].dump(), c.expect.substr(3)) << c.name;
    } else if (c.expect == "record") {
      ASSERT_TRUE(answer->contains("err")) << c.name;
      EXPECT_TRUE(is_error_record((*answer)["err"])) << c.name << ": " << answer->dump();
    } else {
      ASSERT_TRUE(answer->contains("err")) << c.name;
      ASSERT_TRUE((*answer)["err"].is_string()) << c.name << ": " << answer->dump();
      EXPECT_EQ((*answer)["err"].get<std::string>(), c.expect) << c.name;
    }
    // Catches a reply that was settled twice, which the checks on its content would not notice.
    EXPECT_EQ(sent.reply->answers(), 1) << c.name;
  }
}

TEST(Dispatcher, DirectCommandsAnswerInTheCallAndTasksDoNotBlockIt) {
  TestApp app;
  auto direct = send(app.shell(), "profiles_list", Json::object());
  // Reads the answer without waiting, because a wait would also pass for a command that had been
  // posted as a task.
  ASSERT_TRUE(direct.reply->answer()) << "answered before dispatch returned";

  // A refresh waits for the profile lock; the dispatcher returns while it waits.
  auto held = app.state().profile_lock.lock();
  auto task = send(app.shell(), "profile_refresh", {{"id", "missing"}});
  EXPECT_EQ(task.handled, shell::Handled::kHandled);
  // While the test holds the profile lock the refresh cannot finish, so silence for 200 ms shows
  // that the call above returned ahead of its task.
  EXPECT_FALSE(task.reply->wait(std::chrono::milliseconds(200)));
  // Has to come before the final wait, or the refresh would stay blocked on the lock.
  held.release();
  ASSERT_TRUE(task.reply->wait());
}

TEST(Dispatcher, TaskCommandsRunConcurrently) {
  TestApp app;
  // Each download waits until both have arrived: only concurrent imports both succeed.
  std::mutex mutex;
  std::condition_variable arrived_cv;
  // Guarded by the mutex. The first download raises it to 1 and waits; the second raises it to 2
  // and its notification lets both go on.
  int arrived = 0;
  const std::string first = testing::token_for("one");
  const std::string second = testing::token_for("two");
  for (const auto& token : {first, second}) {
    app.server().answer(token, {200, testing::sample_config(1), {}});
    app.server().on_request(token, [&] {
      std::unique_lock lock(mutex);
      ++arrived;
      arrived_cv.notify_all();
      // Bounded, so that a serial dispatcher fails the test instead of hanging it.
      arrived_cv.wait_for(lock, std::chrono::seconds(15), [&] { return arrived >= 2; });
    });
  }
  // Both imports are sent before either is awaited; waiting on the first here would keep the
  // second request from ever meeting it.
  auto a = send(app.shell(), "profile_import_url", {{"url", app.server().link(first)}});
  auto b = send(app.shell(), "profile_import_url", {{"url", app.server().link(second)}});
  // The limit is well above the 15 seconds a download callback may wait.
  auto answer_a = a.reply->wait(std::chrono::seconds(60));
  auto answer_b = b.reply->wait(std::chrono::seconds(60));
  ASSERT_TRUE(answer_a && answer_b);
  EXPECT_EQ(arrived, 2);
  EXPECT_TRUE(answer_a->contains("ok")) << answer_a->dump();
  EXPECT_TRUE(answer_b->contains("ok")) << answer_b->dump();
}

// The bare shell has a runtime but no AppState, so the rejection comes from the argument reader
// before any command body runs.
TEST(Dispatcher, StateNotRegisteredIsAPlainRejection) {
  base::Runtime runtime;
  testing::RecordingShell bare(runtime, "/nowhere");
  auto sent = send(bare, "profiles_list", Json::object());
  auto answer = sent.reply->wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["err"], "命令 profiles_list 用到的应用状态还没有就绪");
  // The app_info handler ignores its Args, so the missing state is never looked up.
  auto info = send(bare, "app_info", Json::object());
  EXPECT_TRUE(info.reply->wait()->contains("ok")) << "app_info needs no state";
}

}  // namespace
}  // namespace zorv_cli_lib::dispatch
