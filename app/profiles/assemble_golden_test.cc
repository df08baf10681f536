// Golden files: hand-written profile configurations assembled for every mode and scope and
// restricted for the helper, compared byte for byte with the expected files in testdata/.
// ZORV_UPDATE_GOLDEN=1 rewrites the expected files (review the diff before committing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/profiles/assemble.h"
#include "app/profiles/sanitize.h"
#include "base/fs.h"

namespace zorv_cli_lib::assemble {
namespace {

namespace fs = std::filesystem;
using models::ConnectMode;
using models::TrafficScope;

// The build names the folder; __FILE__ is no help because the shared compiler cache records
// it relative to the build folder.
fs::path testdata() { return ZORV_TESTDATA_DIR; }

bool updating() {
  const char* flag = std::getenv("ZORV_UPDATE_GOLDEN");
  return flag != nullptr && std::string_view(flag) == "1";
}

// The expected file's bytes; with ZORV_UPDATE_GOLDEN=1 the file is written from `actual`.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path path = testdata() / name;
  if (updating()) {
    ASSERT_TRUE(base::write_file(path, actual + "\n", 0644));
    return;
  }
  auto expected = base::read_file(path);
  ASSERT_TRUE(expected) << name << ": " << expected.error().message;
  EXPECT_EQ(actual + "\n", *expected) << "golden file " << name << " differs";
}

std::string error_text(const AppError& error) {
  base::ordered_json record{{"code", std::string(error.code)},
                            {"message", error.message},
                            {"reason", error.reason},
                            {"hint", error.hint}};
  return base::dump_pretty(record).value();
}

std::string mode_name(ConnectMode mode) {
  return mode == ConnectMode::kTun ? "tun" : "system_proxy";
}
std::string scope_name(TrafficScope scope) {
  return scope == TrafficScope::kGlobal ? "global" : "smart";
}

// The options the connection engine passes: a secret and two ports in system-proxy mode;
// no secret, no mixed port and controller port 0 in TUN mode.
AssembleOptions options_for(ConnectMode mode, TrafficScope scope) {
  if (mode == ConnectMode::kTun) return AssembleOptions{"", std::nullopt, 0, mode, scope};
  return AssembleOptions{"0123456789abcdef", 17890, 19090, mode, scope};
}

// The compact tree's road from the same text: the same refusal, or the same nodes, plan and
// bytes, before and after the restriction for the helper.
void expect_lean_road_same(const std::string& stem, const std::string& text,
                           const AssembleOptions& options, const AppResult<Assembled>& expected) {
  auto doc = parse_doc(text);
  ASSERT_TRUE(doc) << stem;
  auto assembled = assemble(std::move(*doc), options);
  ASSERT_EQ(assembled.has_value(), expected.has_value()) << stem;
  if (!expected) {
    EXPECT_EQ(error_text(assembled.error()), error_text(expected.error())) << stem;
    return;
  }
  EXPECT_EQ(assembled->nodes, expected->nodes) << stem;
  EXPECT_EQ(assembled->plan, expected->plan) << stem;
  EXPECT_EQ(assembled->config.dump_compact().value(), base::dump_compact(expected->config).value())
      << stem;
  if (options.mode != ConnectMode::kTun) return;
  auto restricted = sanitize_for_helper(std::move(assembled->config));
  auto expected_restricted = sanitize_for_helper(expected->config);
  ASSERT_EQ(restricted.has_value(), expected_restricted.has_value()) << stem;
  if (!expected_restricted) {
    EXPECT_EQ(error_text(restricted.error()), error_text(expected_restricted.error())) << stem;
    return;
  }
  EXPECT_EQ(restricted->dump_compact().value(), base::dump_compact(*expected_restricted).value())
      << stem;
}

class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, AssembledAndRestrictedConfigurationsMatch) {
  const std::string name = GetParam();
  auto text = base::read_file(testdata() / (name + ".json"));
  ASSERT_TRUE(text) << text.error().message;
  auto config = parse(*text);
  ASSERT_TRUE(config) << config.error().message;
  const base::json input = *config;

  for (ConnectMode mode : {ConnectMode::kSystemProxy, ConnectMode::kTun}) {
    for (TrafficScope scope : {TrafficScope::kSmart, TrafficScope::kGlobal}) {
      const std::string stem = name + "." + mode_name(mode) + "." + scope_name(scope);
      auto assembled = assemble(*config, options_for(mode, scope));
      EXPECT_EQ(*config, input) << stem << ": the input changed";
      expect_lean_road_same(stem, *text, options_for(mode, scope), assembled);
      if (!assembled) {
        expect_golden(stem + ".error.json", error_text(assembled.error()));
        continue;
      }
      expect_golden(stem + ".json", base::dump_pretty(assembled->config).value());
      // The plan must be what adoption recovers from the profile alone.
      EXPECT_EQ(assembled->plan, scope_plan(input, TrafficScope::kSmart)) << stem;
      if (mode != ConnectMode::kTun) continue;
      auto restricted = sanitize_for_helper(assembled->config);
      if (!restricted) {
        expect_golden(stem + ".helper.error.json", error_text(restricted.error()));
        continue;
      }
      expect_golden(stem + ".helper.json", base::dump_pretty(*restricted).value());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, Golden,
                         ::testing::Values("plain", "rulesets_dns", "existing_selector",
                                           "no_nodes"));

}  // namespace
}  // namespace zorv_cli_lib::assemble
