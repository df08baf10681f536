// The configuration gate of the privileged helper: every tunnel configuration that a local
// client sends passes `prepare_config` before it is written to disk and run by the core as
// root. Also the helper's refusal record `ProtocolError` and the expected digests of what the
// application bundle ships. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace zorv_tun::protocol {

// A refused request: a Chinese user text and one of the snake_case wire codes.
struct ProtocolError {
  std::string message;
  std::string code;

  static ProtocolError make(std::string_view code, std::string message) {
    return ProtocolError{std::move(message), std::string(code)};
  }
};

template <typename T>
using Result = base::Result<T, ProtocolError>;

inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kConfigTooLarge = "config_too_large";
inline constexpr std::string_view kConfigInvalid = "config_invalid";
inline constexpr std::string_view kConfigForbidden = "config_forbidden";
inline constexpr std::string_view kRuleSetMissing = "rule_set_missing";
inline constexpr std::string_view kRuntimeMissing = "runtime_missing";
inline constexpr std::string_view kTunStartFailed = "tun_start_failed";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kPreconditionFailed = "precondition_failed";

inline constexpr std::size_t kMaxConfigBytes = 524288;

// Rule-set tag -> staged rule file.
using RuleIndex = std::map<std::string, std::filesystem::path>;

// Bounds, parses and checks the configuration against the allowlists, points every rule set
// at the staged file of its tag, and replaces the controller settings with 127.0.0.1:`port`
// and `secret`. The first refusal ends it.
Result<base::json> prepare_config(std::string_view text, const RuleIndex& rules, std::uint16_t port,
                                  std::string_view secret);

// "config_forbidden" for the smallest key of `object` outside `allowed`.
Result<void> deny_unknown(const base::json& object, std::span<const std::string_view> allowed,
                          std::string_view section);

// The identity record's expected digests, only when each is a full SHA-256 text.
std::optional<std::string> runtime_sha256();
std::optional<std::string> rules_archive_sha256();

}  // namespace zorv_tun::protocol
