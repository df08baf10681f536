// "nodes_test": the delay of every node of one profile, measured through the running core's
// controller, or through a probe core started for the test when nothing runs.
#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/commands/connection.h"
#include "app/commands/profile_ops.h"
#include "app/connection/probe_kernel.h"
#include "app/profiles/assemble.h"
#include "base/log.h"

namespace zorv_cli_lib::commands {

namespace {

constexpr std::string_view kCodeProbeFailed = "PROBE_FAILED";
constexpr std::string_view kProbeFailedHint = "也可以先连接，再用连接中的内核测速。";
constexpr std::string_view kDoneLog = "测速完成 共={} 成功={}";

}  // namespace

AppResult<std::vector<speed::NodeDelay>> nodes_test(AppState& state, const std::string& id) {
  std::optional<Profile> profile = TRY(state.store.get(id));
  if (!profile) return base::fail(profile_gone());
  std::optional<std::string> raw = TRY(state.store.read_raw(id));
  if (!raw) return base::fail(config_missing());
  base::json parsed = TRY(assemble::parse(*raw));
  std::vector<std::string> tags;
  for (auto& node : assemble::nodes_of(parsed)) tags.push_back(std::move(node.tag));
  if (tags.empty()) return std::vector<speed::NodeDelay>{};

  // The running connection's core serves the test whichever profile it runs; otherwise a probe
  // core lives for this test alone and is dropped on every path below.
  std::optional<probe_kernel::ProbeKernel> probe;
  std::optional<connection::ClashApi> api = state.connection->clash_api();
  if (!api) {
    auto started = probe_kernel::ProbeKernel::start(state.data_dir, state.core_path, state.http,
                                                    parsed, state.runtime->shared_clock());
    if (!started) {
      return base::fail(AppError::make(kCodeProbeFailed, std::move(started).error())
                            .with_hint(std::string(kProbeFailedHint)));
    }
    probe.emplace(std::move(*started));
    api = probe->clash_api();
  }

  std::vector<std::optional<speed::NodeDelay>> by_index(tags.size());
  base::Clock& clock = state.runtime->clock();
  const fetch::Client& http = state.http;
  speed::delay_each(
      state.runtime->blocking(), tags,
      [&http, &clock, api = *api](const std::string& tag) {
        return speed::delay_with_retry(http, api.address, api.secret, tag, clock);
      },
      [&](std::size_t index, base::Result<std::uint64_t, std::string> result) {
        speed::NodeDelay delay{tags[index], std::nullopt, std::nullopt};
        if (result) {
          delay.delay_ms = *result;
        } else {
          delay.error = std::move(result).error();
        }
        by_index[index] = std::move(delay);
      });
  probe.reset();

  std::vector<speed::NodeDelay> delays;
  std::size_t measured = 0;
  for (auto& entry : by_index) {
    if (!entry) continue;
    if (entry->delay_ms) ++measured;
    delays.push_back(std::move(*entry));
  }
  base::log::info(kLogTarget, kDoneLog, delays.size(), measured);
  return delays;
}

}  // namespace zorv_cli_lib::commands
