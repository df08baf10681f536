/*
 * Checks the observers and the proxy folder path without a real shell. A recording handle keeps
 * every emission and tray update in order, and the tests compare those lists, and the paths built
 * with and without HOME, with literal values.
 */
#include "app/shell/app_handle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace zorv_cli_lib {
namespace {

class RecordingHandle final : public AppHandle {
 public:
  base::Result<void> emit(std::string_view event, const base::ordered_json& payload) override {
    // Recorded before the failure check, so a refused emission still counts as an attempt.
    events.emplace_back(std::string(event), payload.dump());
    if (fail_emit) return base::fail(base::Error::other("window closed"));
    return {};
  }
  void update_tray(const connection::ConnectionSnapshot& snapshot) override {
    trays.push_back(std::string(connection::state_name(snapshot.state)));
  }
  bool fail_emit = false;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> trays;
};

TEST(RunObservers, EmitEventsAndFollowTheTrayEvenWhenEmissionFails) {
  auto handle = std::make_shared<RecordingHandle>();
  // Both emissions return an error from here on; the tray entry expected below shows that the
  // update does not depend on them.
  handle->fail_emit = true;
  run::connection_observer(handle)(
      connection::ConnectionSnapshot{connection::Connecting{"p"}, {}, {}, {}});
  (*run::traffic_observer(handle))(speed::Traffic{1, 2, 3, 4});
  ASSERT_EQ(handle->events.size(), 2u);
  EXPECT_EQ(handle->events[0].first, "connection-changed");
  // Compared as text, so the key order counts as well as the values, and unset fields must appear
  // as null.
  EXPECT_EQ(
      handle->events[0].second,
      R"({"state":"connecting","config_id":"p","uptime_seconds":null,"selected_node":null,"proxy_endpoint":null})");
  EXPECT_EQ(handle->events[1].first, "traffic-changed");
  EXPECT_EQ(handle->events[1].second, R"({"up":1,"down":2,"up_total":3,"down_total":4})");
  EXPECT_EQ(handle->trays, std::vector<std::string>{"connecting"});
}

TEST(ProxyDataDir, HomeOrTheDataFolder) {
  // Copied into a string because `setenv` may invalidate the pointer that `getenv` returned.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/Users/someone", 1);
  EXPECT_EQ(state::proxy_data_dir("/data"), "/Users/someone/.zorv-cli");
  ::unsetenv("HOME");
  EXPECT_EQ(state::proxy_data_dir("/data"), "/data/.zorv-cli");
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace zorv_cli_lib
