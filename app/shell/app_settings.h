// The application's own user setting, "settings.json" in the application data folder:
// whether to connect the active profile at start. `SettingsStore` is built once with the
// application state and shared; its mutex makes a change and its write one step, so any
// thread may read or change it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "app/common/error.h"
#include "base/json.h"
#include "base/result.h"

namespace zorv_cli_lib::app_settings {

inline constexpr std::string_view kFileName = "settings.json";
inline constexpr std::string_view kAutoConnectKey = "auto_connect";
inline constexpr std::string_view kLogTarget = "zorv_cli_lib::app_settings";
inline constexpr std::string_view kUnreadableLog = "设置文件读不了，使用默认值：{}";
inline constexpr std::string_view kSaveFailedMessage = "设置保存失败：{}";
inline constexpr std::string_view kSaveFailedHint = "检查应用数据目录的权限后重试。";

struct AppSettings {
  bool auto_connect = false;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The file's form: {"auto_connect": <bool>}, pretty with two spaces, no final line break.
base::ordered_json to_json(const AppSettings& settings);
// Lenient: other keys are ignored and a missing key reads as false; a repeated
// "auto_connect", a value that is not a boolean or a value that is not an object (or a
// one-element array holding the boolean) is kInvalidData.
base::Result<AppSettings> settings_from_json(const base::ordered_json& value);

class SettingsStore {
 public:
  // Reads the file once; a missing file gives the defaults, an unreadable one the defaults
  // and a warning. Writes nothing.
  static std::unique_ptr<SettingsStore> load(const std::filesystem::path& data_dir);

  bool auto_connect();
  // Writes the whole file, then changes the value in memory; on failure neither changes.
  AppResult<void> set_auto_connect(bool enabled);

  const std::filesystem::path& path() const { return m_path; }

 private:
  SettingsStore(std::filesystem::path path, AppSettings value)
      : m_path(std::move(path)), m_value(value) {}

  std::filesystem::path m_path;
  std::mutex m_mutex;
  AppSettings m_value;  // guarded by m_mutex
};

}  // namespace zorv_cli_lib::app_settings
