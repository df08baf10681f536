// The keychain seam: generic-password items addressed by service and account, answered
// with the Security framework's status codes. `FileKeychain` is this build's stand-in: the
// items live in a private (0600) JSON file of the sandbox, and a knob file can make any
// operation answer a chosen status. Implementations are safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorv_platform {

using OSStatus = std::int32_t;

inline constexpr OSStatus kErrSecSuccess = 0;
inline constexpr OSStatus kErrSecIO = -36;
inline constexpr OSStatus kErrSecNotAvailable = -25291;
inline constexpr OSStatus kErrSecReadOnly = -25292;
inline constexpr OSStatus kErrSecNoSuchKeychain = -25294;
inline constexpr OSStatus kErrSecInvalidKeychain = -25295;
inline constexpr OSStatus kErrSecItemNotFound = -25300;

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's password data; kErrSecItemNotFound when there is no such item.
  virtual base::Result<std::string, OSStatus> find_generic_password(std::string_view service,
                                                                    std::string_view account) = 0;
  // Creates the item, or replaces its password data when it exists.
  virtual OSStatus set_generic_password(std::string_view service, std::string_view account,
                                        std::string_view data) = 0;
  // kErrSecItemNotFound when there is no such item.
  virtual OSStatus delete_generic_password(std::string_view service, std::string_view account) = 0;
};

// The system's message for a status, as SecCopyErrorMessageString gives it.
std::string status_message(OSStatus status);

class FileKeychain final : public Keychain {
 public:
  // Items in `items_path`; statuses injected from `knobs_path`:
  // {"status": {"find" | "set" | "delete" | "*": <OSStatus>}}.
  FileKeychain(std::filesystem::path items_path, std::filesystem::path knobs_path);
  // The user's login keychain: "$HOME/Library/Keychains/login.json" (the user's own, as the
  // real one is), knobs in the sandbox's "var/db/zorv-standin/knobs/keychain.json".
  static base::Result<std::shared_ptr<FileKeychain>> open_default();
  static base::Result<std::filesystem::path> default_items_path();

  base::Result<std::string, OSStatus> find_generic_password(std::string_view service,
                                                            std::string_view account) override;
  OSStatus set_generic_password(std::string_view service, std::string_view account,
                                std::string_view data) override;
  OSStatus delete_generic_password(std::string_view service, std::string_view account) override;

 private:
  std::filesystem::path m_items_path;
  std::filesystem::path m_knobs_path;
  // Threads of this process; other processes are kept out by a lock on "<items>.lock".
  std::mutex m_mutex;
};

}  // namespace zorv_platform
