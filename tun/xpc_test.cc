// The reading rules of the helper's replies, against the scripted helper in this process and
// as a program, and the client's check of the server.
#include "tun/xpc.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/codesign.h"
#include "sim/testing/sandbox.h"
#include "tun/testing/fake_helper.h"
#include "tun/testing/helper_fixture.h"

namespace zorv_tun::xpc {
namespace {

using namespace std::chrono_literals;
using testing::kService;
using zorv_sim::testing::SandboxEnv;

// One row of the table: the test scripts `answer` for `method`, makes the call with `timeout`, and
// compares the outcome with `expected`, which may be a parsed reply or an error. `name` appears
// only in failure messages.
struct Case {
  const char* name;
  const char* method;
  base::json answer;  // the script's answer; null: none (no helper at all)
  XpcResult<Reply> expected;
  std::chrono::milliseconds timeout = 5s;
};

// Builds the rows with their expected replies. A field left at its default in an expected reply is
// itself a check: the parser must leave it absent or empty even where the script sent something
// for that key.
std::vector<Case> cases() {
  const base::json ok = {{"ok", true}};
  // Merges the extra keys over `{"ok": true}` and wraps the result as the script's "reply". An
  // `extra` that is not an object adds nothing, so `reply({})` gives the bare acknowledgement.
  auto reply = [&](const base::json& extra) {
    base::json r = ok;
    if (extra.is_object()) r.update(extra);
    return base::json{{"reply", r}};
  };
  // Expected by two rows, pid 0 and no pid at all: an absent int64 reads as 0, so both must end as
  // an empty optional.
  StatusReply running_no_pid;
  running_no_pid.running = true;
  running_no_pid.clash_addr = "127.0.0.1:9090";
  // With `running` false, the pid, address, secret and start time that the script sends must be
  // dropped, while the helper's own version is kept.
  StatusReply stopped_status;
  stopped_status.helper_version = "1.0.7";
  // The script also sends "" for `clash_addr`, `dns_reason` and `helper_build`; those optionals
  // must stay empty instead of holding an empty text.
  StatusReply empty_texts;
  empty_texts.running = true;
  empty_texts.pid = 42;
  empty_texts.since = "2026-01-01T00:00:00Z";
  empty_texts.dns_applied = true;
  // Expected by two rows. The second sends 2^32 + 5 = 4294967301, whose low 32 bits are 5.
  // `clash_addr` is a plain string here, so a missing address is the empty text, not an error.
  StartedReply no_address;
  no_address.pid = 5;
  no_address.clash_secret = "s";
  StartedReply negative;
  // The script sends -1; cut to 32 unsigned bits, that is 4294967295.
  negative.pid = 4294967295u;
  negative.since = "t";
  negative.dns_reason = "r";
  StatusReply replaced;
  // The script's bytes are 61 ff 62. The byte ff can't occur in UTF-8, so it becomes U+FFFD,
  // encoded as ef bf bd. The literal is split because "b" is a hex digit and would otherwise be
  // read as part of the last escape.
  replaced.helper_build =
      "a\xef\xbf\xbd"
      "b";
  return {
      {"status not running hides the tunnel's keys", "status",
       reply({{"running", false},
              {"pid", 42},
              {"clash_addr", "127.0.0.1:1"},
              {"clash_secret", "x"},
              {"since", "t"},
              {"helper_version", "1.0.7"}}),
       Reply(stopped_status)},
      {"status running with pid 0 has no pid", "status",
       reply({{"running", true}, {"pid", 0}, {"clash_addr", "127.0.0.1:9090"}}),
       Reply(running_no_pid)},
      {"status running without pid has no pid", "status",
       reply({{"running", true}, {"clash_addr", "127.0.0.1:9090"}}), Reply(running_no_pid)},
      {"empty texts read as absent", "status",
       reply({{"running", true},
              {"pid", 42},
              {"since", "2026-01-01T00:00:00Z"},
              {"clash_addr", ""},
              {"dns_applied", true},
              {"dns_reason", ""},
              {"helper_build", ""}}),
       Reply(empty_texts)},
      {"wrong types read as absent", "status",
       reply({{"running", "true"}, {"pid", "42"}, {"helper_version", 7}}), Reply(StatusReply{})},
      {"invalid UTF-8 is replaced", "status", reply({{"helper_build", {{"string_hex", "61ff62"}}}}),
       Reply(replaced)},
      {"start without an address", "start",
       reply({{"pid", 5}, {"clash_secret", "s"}, {"dns_reason", ""}}), Reply(no_address)},
      {"start pid is cut to 32 bits", "start",
       reply({{"pid", -1}, {"since", "t"}, {"dns_reason", "r"}}), Reply(negative)},
      {"start pid above 32 bits", "start", reply({{"pid", (1LL << 32) + 5}, {"clash_secret", "s"}}),
       Reply(no_address)},
      {"error without code or message", "start", base::json{{"reply", {{"ok", false}}}},
       base::fail(XpcError::remote("unknown", ""))},
      {"error with code and message", "start",
       base::json{{"reply", {{"ok", false}, {"code", "config_invalid"}, {"message", "坏配置"}}}},
       base::fail(XpcError::remote("config_invalid", "坏配置"))},
      {"ok of the wrong type is an error reply", "stop", base::json{{"reply", {{"ok", "true"}}}},
       base::fail(XpcError::remote("unknown", ""))},
      {"unknown method", "frobnicate", reply({}),
       base::fail(XpcError::protocol("未知方法 frobnicate"))},
      {"acknowledged", "flush_dns", reply({}), Reply(Acknowledged{})},
      {"restarted", "restart", reply({}), Reply(Restarted{})},
      {"a reply past the time-out", "status", base::json{{"delay_ms", 1500}},
       base::fail(XpcError::timeout()), 300ms},
      {"a dropped connection", "stop", base::json{{"action", "drop"}},
       base::fail(XpcError::interrupted("Connection interrupted"))},
  };
}

// Compares errors field by field, on all four fields. For replies, variant equality also compares
// the kind held, so `Stopped` and `Restarted` differ although neither has any fields.
bool same(const XpcResult<Reply>& a, const XpcResult<Reply>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return *a == *b;
  return a.error().kind == b.error().kind && a.error().text == b.error().text &&
         a.error().code == b.error().code && a.error().message == b.error().message;
}

// Names a reply only by its position in the `Reply` variant, from 0 for `StatusReply` to 5 for
// `Acknowledged`. Two replies of the same kind with different fields print alike.
std::string show(const XpcResult<Reply>& r) {
  if (!r) return r.error().describe();
  return "reply of kind " + std::to_string(r->index());
}

// Where the scripted helper runs, which also decides the process id a reply must be attributed to.
enum class Where { kInProcess, kProgram };

class ReadingRules : public ::testing::TestWithParam<Where> {
 protected:
  // Comes before any call because the client takes the helper's signing requirement from the
  // installed identity.
  void SetUp() override { testing::install_build_identity(); }
  // Called by each test body; fills exactly one of the two pointers when it succeeds.
  void start_helper() {
    if (GetParam() == Where::kInProcess) {
      auto helper = testing::FakeHelper::start(kService);
      ASSERT_TRUE(helper) << helper.error().message;
      in_process = std::move(*helper);
    } else {
      program = std::make_unique<testing::HelperProcess>(testing::fake_helper_program());
    }
  }
  // Declared before the helpers so that it is destroyed after them.
  SandboxEnv sandbox;
  std::unique_ptr<testing::FakeHelper> in_process;
  std::unique_ptr<testing::HelperProcess> program;
};

// One helper serves the whole table; its script is replaced before each call, so a row depends on
// its own answer and not on the helper being restarted.
TEST_P(ReadingRules, Table) {
  start_helper();
  for (const Case& c : cases()) {
    sandbox.set_knobs("fake-helper", {{"methods", {{c.method, c.answer}}}});
    auto got = call_with_timeout_peer(kService, c.method, std::nullopt, c.timeout);
    // Drops the peer identity so the outcome can be compared with `expected`. The spelled-out type
    // on the success side gives the conditional a result type that the failure converts to.
    XpcResult<Reply> reply = got ? XpcResult<Reply>(got->first) : base::fail(got.error());
    EXPECT_TRUE(same(reply, c.expected)) << c.name << ": got " << show(reply);
    if (got) {
      // The in-process helper shares the test's process, so the peer's pid is our own; otherwise
      // it is the child's.
      EXPECT_EQ(got->second.pid, GetParam() == Where::kInProcess ? ::getpid() : program->pid())
          << c.name;
      // The overload without a policy checks the signature, so a code hash must accompany every
      // success.
      EXPECT_TRUE(got->second.code_hash) << c.name;
    }
  }
}

// The inner scope ends the first lease by destroying it; nothing else tells the helper to let go.
TEST_P(ReadingRules, LeaseIsHeldUntilReleased) {
  start_helper();
  {
    auto lease = open_lease(kService, 5s);
    ASSERT_TRUE(lease) << lease.error().describe();
    // The helper's count is polled, since its recorded state may lag behind the client's return.
    EXPECT_TRUE(testing::eventually([&] { return sandbox.state("fake-helper")["leases"] == 1; }))
        << sandbox.state("fake-helper").dump();
  }
  EXPECT_TRUE(testing::eventually([&] { return sandbox.state("fake-helper")["leases"] == 0; }));
  // Scripted only now, because the first lease relies on the helper's default answer to be
  // granted.
  sandbox.set_knobs("fake-helper",
                    {{"methods", {{"lease", {{"reply", {{"ok", false}, {"code", "internal"}}}}}}}});
  auto refused = open_lease(kService, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, XpcError::Kind::kRemote);
  EXPECT_EQ(refused.error().code, "internal");
}

// Runs both tests above against each kind of helper, four runs in all.
INSTANTIATE_TEST_SUITE_P(Helper, ReadingRules,
                         ::testing::Values(Where::kInProcess, Where::kProgram));

// Starts no helper of its own; a test that needs one launches it.
class XpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::install_build_identity(); }
  SandboxEnv sandbox;
};

// Two ways to fail before any reply: a well-formed name that nobody serves, and a name with a
// slash, for which no connection can be created. The texts tell them apart.
TEST_F(XpcClientTest, NoHelperIsAConnectionError) {
  auto got = call_with_timeout_peer(kService, "status", std::nullopt, 2s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, XpcError::Kind::kConnection);
  EXPECT_EQ(got.error().text, "Connection invalid");
  auto bad_name = call_with_timeout_peer("a/b", "status", std::nullopt, 2s);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().text, "无法创建到特权助手的连接");
}

// Feeds `parse_reply` directly, so no server is needed. A malformed message must become a protocol
// error, not a connection error, with the transport's text unchanged.
TEST_F(XpcClientTest, GarbageFromTheTransportIsAProtocolError) {
  using platform::xpc::ErrorKind;
  using platform::xpc::TransportError;
  auto parsed = parse_reply(
      "status",
      base::fail(TransportError{ErrorKind::kMalformed, "malformed message: trailing bytes"}));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, XpcError::Kind::kProtocol);
  EXPECT_EQ(parsed.error().text, "malformed message: trailing bytes");
}

// The client sends nothing to a server that is not the signed helper of our team, or not root.
TEST_F(XpcClientTest, RefusesAServerThatIsNotTheSignedRootHelper) {
  // A helper that breaks the client's requirements. An empty `uid` leaves the `run_as_uid` knob
  // unset. The last row uses the same identifier as the wrong-team row but no team override, so
  // the uid is what it tests.
  struct Impostor {
    const char* name;
    std::optional<std::string> identifier;
    std::optional<std::string> team;
    std::optional<int> uid;
  };
  const Impostor impostors[] = {
      {"unsigned", std::string(), std::nullopt, std::nullopt},
      {"another identifier", std::string("org.zorv.client"), std::nullopt, std::nullopt},
      {"another team", std::string("zorv-cli-helper"), std::string("OTHERTEAM0"), std::nullopt},
      {"not root", std::string("zorv-cli-helper"), std::nullopt, 65534},
  };
  for (const Impostor& impostor : impostors) {
    // The bundle and the knobs are prepared before the program is launched. The process object
    // lives for one turn, so it is destroyed before the next impostor is installed.
    testing::install_fake_helper_in_bundle(sandbox, impostor.identifier, impostor.team);
    base::json knobs = base::json::object();
    if (impostor.uid) knobs["run_as_uid"] = *impostor.uid;
    sandbox.set_knobs("fake-helper", knobs);
    testing::HelperProcess helper(testing::bundle_helper_path(sandbox));
    // The refusal comes as soon as the peer is checked; the long limit only covers a slow
    // check on a loaded machine, which would otherwise end as a time-out.
    auto got = call_with_timeout_peer(kService, "start", std::string("{\"secret\":1}"), 60s);
    ASSERT_FALSE(got) << impostor.name;
    // The kind matters: a connection error or a time-out would also be a failure, but would not
    // show that the peer check refused the server.
    EXPECT_EQ(got.error().kind, XpcError::Kind::kPeer) << impostor.name;
    // The request carries a configuration, so the refusal must precede sending. Either a missing
    // call record or an empty list shows that nothing arrived.
    const base::json calls = sandbox.state("fake-helper")["calls"];
    EXPECT_FALSE(calls.is_array() && !calls.empty()) << impostor.name << ": " << calls.dump();
  }
}

}  // namespace
}  // namespace zorv_tun::xpc
