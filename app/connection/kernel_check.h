// Asks the proxy core itself whether a configuration file is acceptable ("check -c PATH"),
// with a 10-second limit, and finds which core executable to ask. Stateless: several checks
// may run at once. `check` blocks (it waits on a child): run it on the blocking pool, or use
// `check_async`.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"

namespace zorv_cli_lib::kernel_check {

// The variable naming a core for checks when the shipped one is missing.
inline constexpr std::string_view kCoreVariable = "ZORV_CLI_SING_BOX";
inline constexpr std::chrono::seconds kCheckTimeout{10};
// Failure texts are cut to this many Unicode scalar values.
inline constexpr std::size_t kMaxFailureChars = 400;

inline constexpr std::string_view kTimeoutText = "内核校验超时（10 秒）";
inline constexpr std::string_view kCannotRunFormat = "无法运行内核：{}";
inline constexpr std::string_view kExitCodeFormat = "内核退出码 {}";

struct CheckOutcome {
  enum class Kind { kPassed, kFailed, kUnavailable };
  Kind kind = Kind::kUnavailable;
  // The failure text (at most kMaxFailureChars characters); empty unless kFailed.
  std::string text;

  static CheckOutcome passed() { return {Kind::kPassed, {}}; }
  static CheckOutcome failed(std::string text) { return {Kind::kFailed, std::move(text)}; }
  static CheckOutcome unavailable() { return {Kind::kUnavailable, {}}; }
  friend bool operator==(const CheckOutcome&, const CheckOutcome&) = default;
};

// The first of: `preferred`, the file named by ZORV_CLI_SING_BOX, `folder`/bin/sing-box that
// names an existing regular file (links followed). nullopt when none does.
std::optional<std::filesystem::path> find_binary(const std::filesystem::path& preferred,
                                                 const std::filesystem::path& folder);

// Runs "<core> check -c <config>" and turns its answer into an outcome; never an error.
// `timeout` is kCheckTimeout except in tests; a run past it is killed and reaped.
CheckOutcome check(const std::filesystem::path& preferred, const std::filesystem::path& folder,
                   const std::filesystem::path& config,
                   std::chrono::milliseconds timeout = kCheckTimeout);

// `check` on the runtime's blocking pool.
std::future<CheckOutcome> check_async(base::Runtime& runtime, std::filesystem::path preferred,
                                      std::filesystem::path folder, std::filesystem::path config);

// "exit status: 3", or "signal: 9 (SIGKILL)" when a signal ended the process.
std::string describe_exit(std::optional<int> code, std::optional<int> signal);

}  // namespace zorv_cli_lib::kernel_check
