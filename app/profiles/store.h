// `Store`, the user's profiles in the application data folder: "profiles.json" (the list and
// the active id) and one private folder per profile with its raw configuration, assembled
// configuration and source fingerprint. Built once by the application state and shared;
// copies share one lock. Every operation blocks and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/error.h"
#include "app/profiles/models.h"
#include "base/json.h"

namespace zorv_cli_lib::store {

// The content of "profiles.json", members in this order.
struct ProfilesFile {
  // Carried and never examined: written back as read.
  std::uint32_t version = 1;
  std::optional<std::string> active_id;
  std::vector<models::Profile> profiles;

  friend bool operator==(const ProfilesFile&, const ProfilesFile&) = default;
};

base::ordered_json to_json(const ProfilesFile& file);
// Unknown members are skipped; a member given twice or a profile that does not read makes
// the whole file unreadable (kInvalidData).
base::Result<ProfilesFile> profiles_file_from_json(const base::ordered_json& value);

// Store texts, compared byte for byte by tests.
inline constexpr std::string_view kCodeInternal = "INTERNAL";
inline constexpr std::string_view kCodeInvalidArgument = "INVALID_ARGUMENT";
inline constexpr std::string_view kListUnreadableMessage = "配置清单读不出来：";
inline constexpr std::string_view kListUnreadableHint = "重试一次；仍然失败就检查应用数据目录。";
inline constexpr std::string_view kProfileGoneMessage = "这套配置已经不存在了";
inline constexpr std::string_view kProfileGoneHint = "刷新列表后重新选择。";
inline constexpr std::string_view kInvalidIdMessage = "配置标识不合法";

class Store {
 public:
  // Creates the data folder and its "profiles" folder when missing and sets both to 0700 on
  // every start.
  static AppResult<Store> create(std::filesystem::path root);

  const std::filesystem::path& root() const { return m_root; }
  // Serialises read-change-write cycles of "profiles.json". Guards no data; held by
  // upsert, set_active, remove and modify, and by callers of write_file.
  std::mutex& lock() const { return *m_lock; }

  // A missing file reads as version 1, no active id and no profiles; nothing is created.
  AppResult<ProfilesFile> read_file() const;
  // The caller holds lock() across its read, change and this write.
  AppResult<void> write_file(const ProfilesFile& file) const;

  AppResult<std::optional<std::string>> active_id() const;
  AppResult<std::optional<models::Profile>> get(std::string_view id) const;
  // Replaces the profile with the same id in place, or appends it; the first profile stored
  // becomes the active one.
  AppResult<void> upsert(const models::Profile& profile) const;
  AppResult<void> set_active(std::string_view id) const;
  // Drops the profile and its folder. When it was active, the remaining profile with the
  // greatest created_at (the later one on a tie) becomes active.
  AppResult<void> remove(std::string_view id) const;
  // Runs `change` on the stored profile and writes the list when it reports a change.
  // nullopt when no profile has the id.
  AppResult<std::optional<bool>> modify(std::string_view id,
                                        const std::function<bool(models::Profile&)>& change) const;

  // root/"profiles"/id after checking the id; nothing is created.
  AppResult<std::filesystem::path> profile_dir(std::string_view id) const;
  AppResult<std::optional<std::string>> read_raw(std::string_view id) const;
  AppResult<void> write_raw(std::string_view id, std::string_view text) const;
  AppResult<void> write_runtime(std::string_view id, const base::json& value) const;
  AppResult<void> remove_runtime(std::string_view id) const;
  AppResult<void> write_source_hash(std::string_view id, std::string_view text) const;
  // Trimmed fingerprint; nullopt for a bad id, an unreadable file or an empty text. Never
  // fails.
  std::optional<std::string> source_hash(std::string_view id) const;

 private:
  explicit Store(std::filesystem::path root)
      : m_root(std::move(root)), m_lock(std::make_shared<std::mutex>()) {}
  std::filesystem::path profiles_json() const;
  AppResult<std::filesystem::path> make_profile_dir(std::string_view id) const;

  std::filesystem::path m_root;
  std::shared_ptr<std::mutex> m_lock;
};

// 1 to 64 characters from A-Z, a-z, 0-9 and "-".
bool is_valid_profile_id(std::string_view id);

// A new profile id: a random UUID v4 in lower-case hyphenated form.
std::string new_id();

}  // namespace zorv_cli_lib::store
