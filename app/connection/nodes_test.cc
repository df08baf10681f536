// Node verification after a connect and node switching, against the stub core measuring
// loopback listeners as nodes.
#include <gtest/gtest.h>

#include "app/connection/clash_api.h"
#include "app/connection/testing/engine.h"
#include "sim/testing/https_server.h"

namespace zorv_cli_lib::connection::testing {
namespace {

using models::ConnectMode;
using zorv_cli_lib::testing::loopback_node;

// Each test gets its own three loopback listeners, one behind each node tag, so closing a listener
// before connect() makes just that node dead.
class NodesTest : public EngineFixture {
 protected:
  AppResult<ConnectionSnapshot> connect() {
    return manager->connect(profile("p1", ConnectMode::kSystemProxy), raw());
  }
  std::string raw() {
    return profile_config(
        base::json::array({loopback_node("a", a.port()), loopback_node("b", b.port()),
                           loopback_node("c", c.port())}));
  }
  zorv_sim::testing::SilentServer a, b, c;
};

TEST_F(NodesTest, DeadSelectedNodeMovesToAnAnsweringMember) {
  // Selecting "a" before its listener closes makes the connect start from a remembered choice that
  // cannot answer.
  manager->set_selected_node("a");
  a.close();
  auto result = connect();
  ASSERT_TRUE(result) << result.error().message;
  const auto& state = std::get<Connected>(result->state);
  ASSERT_TRUE(state.node);
  // Either "b" or "c" is an acceptable replacement, so the test rules out only the dead node.
  EXPECT_NE(*state.node, "a");
  EXPECT_EQ(result->selected_node, state.node);
  auto api = manager->clash_api();
  ASSERT_TRUE(api);
  auto live = clash_get_selector(http, api->address, api->secret, "proxy");
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(*live, state.node) << "the core really uses the node recorded";
}

TEST_F(NodesTest, EveryNodeDeadFailsAndTearsDown) {
  a.close();
  b.close();
  c.close();
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (AppError{"NODE_UNREACHABLE", "节点连不上，已断开", "",
                                      "换一个节点，或等网络恢复后再试。"}));
  // A failed verification has to undo the whole connect: the core is stopped, the web proxy is off
  // again, and the snapshot holds no endpoint.
  EXPECT_FALSE(core->is_alive());
  EXPECT_EQ(wifi_web()["enabled"], false);
  auto snapshot = manager->snapshot();
  EXPECT_TRUE(std::holds_alternative<Failed>(snapshot.state));
  EXPECT_EQ(snapshot.proxy_endpoint, std::nullopt);
}

TEST_F(NodesTest, SwitchWhileConnectedReadsTheSelectorBack) {
  ASSERT_TRUE(connect());
  // Drops what the connect published, so the list compared below holds only the events of the
  // switch.
  published.clear();
  auto switched = manager->switch_node("c");
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ(std::get<Connected>(switched->state).node, "c");
  EXPECT_EQ(switched->selected_node, "c");
  EXPECT_EQ(published.states(), std::vector<std::string>{"connected"});

  auto unknown = manager->switch_node("nowhere");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "SWITCH_FAILED");
  // Only the prefix is compared; the text after it is the detail of the failure.
  EXPECT_TRUE(unknown.error().message.starts_with("切换节点失败：")) << unknown.error().message;
  EXPECT_EQ(std::get<Connected>(manager->snapshot().state).node, "c") << "unchanged";
}

TEST_F(NodesTest, SwitchWhileIdleOnlyRemembersAndSetSelectedIsQuietWhenEqual) {
  auto switched = manager->switch_node("b");
  ASSERT_TRUE(switched);
  EXPECT_TRUE(std::holds_alternative<Idle>(switched->state));
  EXPECT_EQ(switched->selected_node, "b");
  // take() empties the recorder, so each count covers just the call before it: one event for the
  // switch, none for an equal value, one for clearing the choice.
  EXPECT_EQ(published.take().size(), 1u);
  manager->set_selected_node("b");
  EXPECT_TRUE(published.take().empty());
  manager->set_selected_node(std::nullopt);
  EXPECT_EQ(published.take().size(), 1u);

  // The choice was cleared above, so it has to be set again before the connect can pick it up.
  manager->set_selected_node("b");
  ASSERT_TRUE(connect());
  EXPECT_EQ(std::get<Connected>(manager->snapshot().state).node, "b")
      << "the node chosen while idle applies to the next connect";
}

TEST_F(NodesTest, ConfigNodeTags) {
  // Tags come back in the order of the outbounds; text that does not parse and a configuration
  // without outbounds both give an empty list.
  EXPECT_EQ(config_node_tags(raw()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(config_node_tags("not json").empty());
  EXPECT_TRUE(config_node_tags(R"({"route":{}})").empty());
}

}  // namespace
}  // namespace zorv_cli_lib::connection::testing
