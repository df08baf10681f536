/*
 * Keeps the auto-connect setting in memory and in a small JSON file. Loading goes from file to
 * JSON value to settings, and an error at either stage ends in the defaults and one warning.
 * Saving goes the other way, under the mutex that also guards reads.
 */
#include "app/shell/app_settings.h"

#include <fmt/format.h>

#include <memory>

#include "base/fsutil.h"
#include "base/json_record.h"
#include "base/log.h"

namespace zorv_cli_lib::app_settings {

base::ordered_json to_json(const AppSettings& settings) {
  return base::ordered_json{{std::string(kAutoConnectKey), settings.auto_connect}};
}

base::Result<AppSettings> settings_from_json(const base::ordered_json& value) {
  // The array form gives the field by position: [true] reads as auto_connect = true, while [] and
  // [true, false] are refused.
  if (value.is_array()) {
    if (value.size() != 1 || !value[0].is_boolean()) {
      return base::fail(base::Error::invalid_data(std::string(kFileName) +
                                                  ": an array form must hold exactly one boolean"));
    }
    return AppSettings{value[0].get<bool>()};
  }
  auto members = TRY(base::Members::of(value, {kAutoConnectKey}, std::string(kFileName)));
  AppSettings settings;
  if (members.find(kAutoConnectKey) != nullptr) {
    settings.auto_connect = TRY(members.boolean(kAutoConnectKey));
  }
  return settings;
}

std::unique_ptr<SettingsStore> SettingsStore::load(const std::filesystem::path& data_dir) {
  auto path = data_dir / kFileName;
  AppSettings value;
  auto read = fsutil::read_ordered_json(path);
  // Starts as the defaults, so a read that succeeds without a value, as for a missing file, passes
  // as parsed and logs nothing.
  base::Result<AppSettings> parsed = AppSettings{};
  if (!read) {
    parsed = base::fail(read.error());
  } else if (read->has_value()) {
    parsed = settings_from_json(**read);
  }
  if (parsed) {
    value = *parsed;
  } else {
    base::log::warn(kLogTarget, kUnreadableLog, parsed.error().message);
  }
  // The constructor is private and out of reach for `std::make_unique`, hence the plain `new`.
  return std::unique_ptr<SettingsStore>(new SettingsStore(std::move(path), value));
}

bool SettingsStore::auto_connect() {
  std::lock_guard lock(m_mutex);
  return m_value.auto_connect;
}

AppResult<void> SettingsStore::set_auto_connect(bool enabled) {
  std::lock_guard lock(m_mutex);
  AppSettings next{enabled};
  // The lock is held across the write, so two callers cannot leave one value in the file and the
  // other in memory.
  if (auto written = fsutil::write_json(m_path, to_json(next)); !written) {
    return base::fail(
        AppError::make("INTERNAL", fmt::format(kSaveFailedMessage, written.error().message))
            .with_hint(std::string(kSaveFailedHint)));
  }
  m_value = next;
  return {};
}

}  // namespace zorv_cli_lib::app_settings
