/*
 * Builds the record of one recovery pass and stores it as JSON: `make` stamps the time, `to_json`
 * fixes the layout, and `write_report` serialises that before handing the text to the shared
 * atomic writer.
 */
#include "guard/report.h"

#include <fmt/format.h>

#include <chrono>

namespace zorv_cli_proxy_guard {

std::string_view source_json(RecoverySource source) {
  switch (source) {
    case RecoverySource::kWatchdog:
      return "watchdog";
    case RecoverySource::kStartup:
      return "startup";
    case RecoverySource::kSignal:
      return "signal";
  }
  // Reached only by a value outside the three enumerators; the switch has no default.
  return "watchdog";
}

RecoveryReport RecoveryReport::make(RecoveryStatus status, std::string endpoint,
                                    std::optional<std::string> current,
                                    std::optional<std::string> error, RecoverySource source) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which is stored as 0.
  return RecoveryReport{status,
                        std::move(endpoint),
                        std::move(current),
                        std::move(error),
                        ms < 0 ? 0 : static_cast<std::int64_t>(ms),
                        source};
}

base::ordered_json RecoveryReport::to_json() const {
  base::ordered_json value = base::ordered_json::object();
  value["status"] = zorv_cli_lib::proxy::lease::status_json(status);
  value["endpoint"] = endpoint;
  // An absent value is written as null, not left out, so the keys are the same in each report.
  value["current"] = current ? base::ordered_json(*current) : base::ordered_json(nullptr);
  value["error"] = error ? base::ordered_json(*error) : base::ordered_json(nullptr);
  value["at"] = at;
  value["source"] = source_json(source);
  return value;
}

namespace lease {

base::Result<void> write_report(const std::filesystem::path& path, const RecoveryReport& report) {
  auto text = base::dump_pretty(report.to_json());
  // Returns before `path` is touched, so a report that cannot be serialised leaves the earlier
  // file in place.
  if (!text) return base::fail(base::Error::invalid_data(text.error().message));
  return zorv_cli_lib::proxy::lease::write_atomic_private(path, *text);
}

}  // namespace lease
}  // namespace zorv_cli_proxy_guard
