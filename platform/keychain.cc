/*
 * Keeps generic-password items in one JSON file and answers each operation with an OSStatus. An
 * operation first asks the knob file for an injected status, then takes the object's mutex, then
 * the lock file, and only then reads the items. Changes work on the whole map: it is read, altered
 * in memory and written back under the same lock, so two writers cannot lose each other's items. A
 * file that cannot be read or parsed ends the operation before any write and so keeps its
 * contents.
 */
#include "platform/keychain.h"

#include <fcntl.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/sandbox.h"

namespace zorv_platform {

namespace {

namespace fs = std::filesystem;

using Items = std::map<std::pair<std::string, std::string>, std::string>;

// An injected status for `operation`, when the knob file names one.
std::optional<OSStatus> injected(const fs::path& knobs_path, std::string_view operation) {
  auto text = base::read_file(knobs_path);
  // A knob file that is missing, unreadable or malformed means no injection, so the operation runs
  // for real.
  if (!text) return std::nullopt;
  auto knobs = base::parse_json(*text);
  if (!knobs || !knobs->is_object()) return std::nullopt;
  auto statuses = knobs->find("status");
  if (statuses == knobs->end() || !statuses->is_object()) return std::nullopt;
  // The operation's own key goes before "*": with {"find": -25291, "*": -25293}, find gets -25291
  // and set gets -25293. An entry that is not an integer is passed over, so "*" can still apply.
  for (const std::string& key : {std::string(operation), std::string("*")}) {
    auto it = statuses->find(key);
    if (it != statuses->end() && it->is_number_integer()) return it->get<OSStatus>();
  }
  return std::nullopt;
}

// The whole file under the cross-process lock; nullopt items mean the file is not a
// keychain file.
class LockedFile {
 public:
  static base::Result<LockedFile, OSStatus> open(const fs::path& items_path) {
    std::error_code ec;
    // The error is not looked at here: if the folder is still missing, opening the lock file in it
    // fails and gives kErrSecNotAvailable.
    fs::create_directories(items_path.parent_path(), ec);
    // The lock has a file of its own, so it can be taken before the items file exists.
    auto fd = base::open_fd(items_path.string() + ".lock", O_RDWR | O_CREAT, 0600);
    if (!fd) return base::fail(kErrSecNotAvailable);
    if (!base::lock_exclusive(fd->get(), base::LockMode::kBlocking)) {
      return base::fail(kErrSecNotAvailable);
    }
    // The descriptor moves into the object, so the lock lasts as long as the LockedFile; callers
    // keep it alive from the read to the end of the write.
    return LockedFile(items_path, std::move(*fd));
  }

  base::Result<Items, OSStatus> read() const {
    auto text = base::read_file(m_path);
    if (!text) {
      // No file yet is an empty keychain, which lets the first set create it. Other read errors
      // must not look empty, or the next set would write over items it never saw.
      if (text.error().kind == base::ErrorKind::kNotFound) return Items{};
      return base::fail(kErrSecIO);
    }
    auto value = base::parse_json(*text);
    if (!value || !value->is_object()) return base::fail(kErrSecInvalidKeychain);
    auto list = value->find("items");
    if (list == value->end() || !list->is_array()) return base::fail(kErrSecInvalidKeychain);
    Items items;
    // One bad entry rejects the whole file. Skipping it would lose that item at the next write,
    // which lays down just what was read.
    for (const base::json& item : *list) {
      if (!item.is_object() || !item.contains("service") || !item["service"].is_string() ||
          !item.contains("account") || !item["account"].is_string() || !item.contains("data") ||
          !item["data"].is_string()) {
        return base::fail(kErrSecInvalidKeychain);
      }
      auto data = base::base64_decode(item["data"].get<std::string>());
      if (!data) return base::fail(kErrSecInvalidKeychain);
      // Of two entries with the same service and account, the later one wins.
      items[{item["service"].get<std::string>(), item["account"].get<std::string>()}] = *data;
    }
    return items;
  }

  OSStatus write(const Items& items) const {
    base::json list = base::json::array();
    // The map is ordered by service, then account, so the same items give the same list whatever
    // order they were set in.
    for (const auto& [key, data] : items) {
      // Password data is bytes, so it is kept in Base64.
      list.push_back(
          {{"service", key.first}, {"account", key.second}, {"data", base::base64_encode(data)}});
    }
    auto text = base::dump_pretty(base::json{{"items", list}});
    // A failed dump returns before the file is touched, so the old items stay.
    if (!text) return kErrSecIO;
    // Whole or not at all.
    if (!zorv_cli_lib::fsutil::write_private(m_path, *text)) return kErrSecIO;
    return kErrSecSuccess;
  }

 private:
  LockedFile(fs::path path, base::UniqueFd lock)
      : m_path(std::move(path)), m_lock(std::move(lock)) {}
  fs::path m_path;
  // Not used after construction; holding it is what keeps other processes out.
  base::UniqueFd m_lock;
};

}  // namespace

std::string status_message(OSStatus status) {
  switch (status) {
    case kErrSecSuccess:
      return "No error.";
    case kErrSecIO:
      return "I/O error.";
    case kErrSecNotAvailable:
      return "No keychain is available. You may need to restart your computer.";
    case kErrSecReadOnly:
      return "This keychain cannot be modified.";
    case kErrSecNoSuchKeychain:
      return "The specified keychain could not be found.";
    case kErrSecInvalidKeychain:
      return "The specified keychain is not a valid keychain file.";
    case -25293:
      return "The user name or passphrase you entered is not correct.";
    case -25299:
      return "The specified item already exists in the keychain.";
    case kErrSecItemNotFound:
      return "The specified item could not be found in the keychain.";
    case -25308:
      return "User interaction is not allowed.";
    case -128:
      return "User canceled the operation.";
    default:
      // A status without a text of its own is shown by number: 12345 gives "OSStatus 12345".
      return "OSStatus " + std::to_string(status);
  }
}

FileKeychain::FileKeychain(std::filesystem::path items_path, std::filesystem::path knobs_path)
    : m_items_path(std::move(items_path)), m_knobs_path(std::move(knobs_path)) {}

base::Result<fs::path> FileKeychain::default_items_path() {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused too, as its first character is the terminating null and not '/'. A
  // relative one would make the keychain depend on the working directory.
  if (home == nullptr || *home != '/') {
    return base::fail(base::Error::not_found("no home folder for the login keychain"));
  }
  return fs::path(home) / "Library/Keychains/login.json";
}

base::Result<std::shared_ptr<FileKeychain>> FileKeychain::open_default() {
  fs::path root = TRY(base::sandbox::root());
  fs::path items = TRY(default_items_path());
  return std::make_shared<FileKeychain>(items, root / "var/db/zorv-standin/knobs/keychain.json");
}

base::Result<std::string, OSStatus> FileKeychain::find_generic_password(std::string_view service,
                                                                        std::string_view account) {
  if (auto status = injected(m_knobs_path, "find")) return base::fail(*status);
  std::lock_guard guard(m_mutex);
  auto file = TRY(LockedFile::open(m_items_path));
  Items items = TRY(file.read());
  auto it = items.find({std::string(service), std::string(account)});
  if (it == items.end()) return base::fail(kErrSecItemNotFound);
  return it->second;
}

OSStatus FileKeychain::set_generic_password(std::string_view service, std::string_view account,
                                            std::string_view data) {
  // The test is whether a status was injected, not its value, so an injected 0 reports success
  // with nothing stored.
  if (auto status = injected(m_knobs_path, "set")) return *status;
  std::lock_guard guard(m_mutex);
  auto file = LockedFile::open(m_items_path);
  if (!file) return file.error();
  auto items = file->read();
  if (!items) return items.error();
  (*items)[{std::string(service), std::string(account)}] = std::string(data);
  return file->write(*items);
}

OSStatus FileKeychain::delete_generic_password(std::string_view service, std::string_view account) {
  if (auto status = injected(m_knobs_path, "delete")) return *status;
  std::lock_guard guard(m_mutex);
  auto file = LockedFile::open(m_items_path);
  if (!file) return file.error();
  auto items = file->read();
  if (!items) return items.error();
  // With nothing erased, the call returns before the write and the file is not rewritten.
  if (items->erase({std::string(service), std::string(account)}) == 0) return kErrSecItemNotFound;
  return file->write(*items);
}

}  // namespace zorv_platform
