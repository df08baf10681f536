#include "app/profiles/store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/fsutil.h"
#include "base/json_record.h"
#include "base/text_util.h"
#include "base/utf8.h"

namespace zorv_cli_lib::store {

namespace {

constexpr std::string_view kProfilesJson = "profiles.json";
constexpr std::string_view kProfilesDir = "profiles";
constexpr std::string_view kRawFile = "profile.json";
constexpr std::string_view kRuntimeFile = "runtime.json";
constexpr std::string_view kSourceHashFile = "source.sha256";
constexpr std::size_t kMaxIdLength = 64;
constexpr mode_t kPrivateDirMode = 0700;

AppError list_unreadable(const base::Error& error) {
  return AppError::make(kCodeInternal, std::string(kListUnreadableMessage) + error.message)
      .with_hint(std::string(kListUnreadableHint));
}

// Creates the folder and its missing parents with the default mode, then makes the folder
// itself private, whether it was just made or already there.
AppResult<void> ensure_private_dir(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    return base::fail(AppError::from_io(
        base::Error::from_errno(error.value(), "create folder " + path.string())));
  }
  base::Result<void> mode = base::set_mode(path, kPrivateDirMode);
  if (!mode) return base::fail(AppError::from_io(mode.error()));
  return {};
}

AppResult<void> io(base::Result<void> result) {
  if (!result) return base::fail(AppError::from_io(result.error()));
  return {};
}

}  // namespace

base::ordered_json to_json(const ProfilesFile& file) {
  base::ordered_json profiles = base::ordered_json::array();
  for (const models::Profile& profile : file.profiles) profiles.push_back(models::to_json(profile));
  base::ordered_json out = base::ordered_json::object();
  out["version"] = file.version;
  out["active_id"] =
      file.active_id ? base::ordered_json(*file.active_id) : base::ordered_json(nullptr);
  out["profiles"] = std::move(profiles);
  return out;
}

base::Result<ProfilesFile> profiles_file_from_json(const base::ordered_json& value) {
  const base::Members members =
      TRY(base::Members::of(value, {"version", "active_id", "profiles"}, ""));
  ProfilesFile file;
  if (members.find("version") != nullptr) file.version = TRY(members.uint32("version"));
  file.active_id = TRY(members.optional_string("active_id"));
  if (const base::ordered_json* profiles = members.find("profiles")) {
    if (!profiles->is_array()) {
      return base::fail(members.invalid(
          "profiles", "expected an array, found " + std::string(base::json_type_name(*profiles))));
    }
    for (std::size_t i = 0; i < profiles->size(); ++i) {
      file.profiles.push_back(
          TRY(models::profile_from_json((*profiles)[i], "profiles[" + std::to_string(i) + "]")));
    }
  }
  return file;
}

bool is_valid_profile_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string new_id() { return base::uuid_v4(); }

AppResult<Store> Store::create(std::filesystem::path root) {
  TRY_VOID(ensure_private_dir(root));
  TRY_VOID(ensure_private_dir(root / kProfilesDir));
  return Store(std::move(root));
}

std::filesystem::path Store::profiles_json() const { return m_root / kProfilesJson; }

AppResult<ProfilesFile> Store::read_file() const {
  base::Result<std::optional<base::ordered_json>> value =
      fsutil::read_ordered_json(profiles_json());
  if (!value) return base::fail(list_unreadable(value.error()));
  if (!*value) return ProfilesFile{};
  base::Result<ProfilesFile> file = profiles_file_from_json(**value);
  if (!file) {
    return base::fail(list_unreadable(std::move(file).error().context(profiles_json().string())));
  }
  return *std::move(file);
}

AppResult<void> Store::write_file(const ProfilesFile& file) const {
  return io(fsutil::write_json(profiles_json(), to_json(file)));
}

AppResult<std::optional<std::string>> Store::active_id() const {
  return TRY(read_file()).active_id;
}

AppResult<std::optional<models::Profile>> Store::get(std::string_view id) const {
  ProfilesFile file = TRY(read_file());
  for (models::Profile& profile : file.profiles) {
    if (profile.id == id) return std::optional<models::Profile>(std::move(profile));
  }
  return std::optional<models::Profile>();
}

AppResult<void> Store::upsert(const models::Profile& profile) const {
  std::lock_guard guard(*m_lock);
  ProfilesFile file = TRY(read_file());
  auto found = std::find_if(file.profiles.begin(), file.profiles.end(),
                            [&](const models::Profile& p) { return p.id == profile.id; });
  if (found != file.profiles.end()) {
    *found = profile;
  } else {
    file.profiles.push_back(profile);
  }
  if (!file.active_id) file.active_id = profile.id;
  return write_file(file);
}

AppResult<void> Store::set_active(std::string_view id) const {
  std::lock_guard guard(*m_lock);
  ProfilesFile file = TRY(read_file());
  const bool known = std::any_of(file.profiles.begin(), file.profiles.end(),
                                 [&](const models::Profile& p) { return p.id == id; });
  if (!known) {
    return base::fail(AppError::not_found(std::string(kProfileGoneMessage))
                          .with_hint(std::string(kProfileGoneHint)));
  }
  file.active_id = std::string(id);
  return write_file(file);
}

AppResult<void> Store::remove(std::string_view id) const {
  std::lock_guard guard(*m_lock);
  ProfilesFile file = TRY(read_file());
  std::erase_if(file.profiles, [&](const models::Profile& p) { return p.id == id; });
  if (file.active_id == id) {
    // The newest profile left takes over; on equal times the later one in the list.
    const models::Profile* next = nullptr;
    for (const models::Profile& profile : file.profiles) {
      if (next == nullptr || profile.created_at >= next->created_at) next = &profile;
    }
    file.active_id = next != nullptr ? std::optional<std::string>(next->id) : std::nullopt;
  }
  TRY_VOID(write_file(file));
  const std::filesystem::path dir = TRY(profile_dir(id));
  return io(fsutil::remove_dir_if_exists(dir));
}

AppResult<std::optional<bool>> Store::modify(
    std::string_view id, const std::function<bool(models::Profile&)>& change) const {
  std::lock_guard guard(*m_lock);
  ProfilesFile file = TRY(read_file());
  auto found = std::find_if(file.profiles.begin(), file.profiles.end(),
                            [&](const models::Profile& p) { return p.id == id; });
  if (found == file.profiles.end()) return std::optional<bool>();
  const bool changed = change(*found);
  if (changed) TRY_VOID(write_file(file));
  return std::optional<bool>(changed);
}

AppResult<std::filesystem::path> Store::profile_dir(std::string_view id) const {
  // Checked before the id becomes part of any path: "..", "/" and the like never reach the
  // file system.
  if (!is_valid_profile_id(id)) {
    return base::fail(AppError::make(kCodeInvalidArgument, std::string(kInvalidIdMessage)));
  }
  return m_root / kProfilesDir / std::string(id);
}

AppResult<std::filesystem::path> Store::make_profile_dir(std::string_view id) const {
  std::filesystem::path dir = TRY(profile_dir(id));
  TRY_VOID(ensure_private_dir(dir));
  return dir;
}

AppResult<std::optional<std::string>> Store::read_raw(std::string_view id) const {
  const std::filesystem::path path = TRY(profile_dir(id)) / kRawFile;
  base::Result<std::string> text = base::read_file(path);
  if (!text) {
    if (text.error().sys_errno == ENOENT) return std::optional<std::string>();
    return base::fail(AppError::from_io(text.error()));
  }
  if (!base::is_valid_utf8(*text)) {
    return base::fail(AppError::from_io(base::Error::invalid_data(
        "read " + path.string() + ": stream did not contain valid UTF-8")));
  }
  return std::optional<std::string>(*std::move(text));
}

AppResult<void> Store::write_raw(std::string_view id, std::string_view text) const {
  const std::filesystem::path dir = TRY(make_profile_dir(id));
  return io(fsutil::write_private(dir / kRawFile, text));
}

AppResult<void> Store::write_runtime(std::string_view id, const base::json& value) const {
  const std::filesystem::path dir = TRY(make_profile_dir(id));
  return io(fsutil::write_json(dir / kRuntimeFile, value));
}

AppResult<void> Store::remove_runtime(std::string_view id) const {
  const std::filesystem::path path = TRY(profile_dir(id)) / kRuntimeFile;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::fail(AppError::from_io(base::Error::from_errno(errno, "remove " + path.string())));
  }
  return {};
}

AppResult<void> Store::write_source_hash(std::string_view id, std::string_view text) const {
  const std::filesystem::path dir = TRY(make_profile_dir(id));
  return io(fsutil::write_private(dir / kSourceHashFile, text));
}

std::optional<std::string> Store::source_hash(std::string_view id) const {
  AppResult<std::filesystem::path> dir = profile_dir(id);
  if (!dir) return std::nullopt;
  base::Result<std::string> text = base::read_file(*dir / kSourceHashFile);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  const std::string_view trimmed = base::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace zorv_cli_lib::store
