// The secret store: subscription links (and any other secret) by key, kept out of the
// profile records. `open` picks the backend once at start-up: the keychain (normal), an
// encrypted file in the application data folder (on request), or a placeholder that
// refuses every call with the reason the file could not be set up. Errors are plain texts
// that callers wrap. Every store is safe to call from several threads; calls block
// (keychain, files, a tool at set-up) and belong on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/keychain.h"

namespace zorv_cli_lib::secrets {

template <typename T>
using SecretResult = base::Result<T, std::string>;

inline constexpr std::string_view kBackendVariable = "ZORV_CLI_SECRET_BACKEND";
inline constexpr std::string_view kFileName = "secrets.enc";
// The tool whose platform UUID keys the encrypted file. Always this absolute path: a tool
// that feeds key material must not be looked up through PATH.
inline constexpr std::string_view kIoregPath = "/usr/sbin/ioreg";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The value, nothing when the key has no secret.
  virtual SecretResult<std::optional<std::string>> get(std::string_view key) = 0;
  // Stores the value under the key, replacing any earlier one.
  virtual SecretResult<void> set(std::string_view key, std::string_view value) = 0;
  // Removes the key's secret; a key without one counts as success. (The system calls this
  // operation "delete".)
  virtual SecretResult<void> remove(std::string_view key) = 0;
};

// Generic-password items whose service is the bundle identifier and whose account is the key.
class KeyringStore final : public SecretStore {
 public:
  KeyringStore(std::shared_ptr<zorv_platform::Keychain> keychain, std::string service);
  SecretResult<std::optional<std::string>> get(std::string_view key) override;
  SecretResult<void> set(std::string_view key, std::string_view value) override;
  SecretResult<void> remove(std::string_view key) override;

 private:
  std::shared_ptr<zorv_platform::Keychain> m_keychain;
  std::string m_service;
};

// "secrets.enc": a JSON object of AES-256-GCM entries under a key derived from the
// machine's platform UUID. One mutex serialises read, change and write in this process.
class FileStore final : public SecretStore {
 public:
  // Reads the platform UUID from "ioreg" and derives the key; the file is not touched.
  static SecretResult<std::shared_ptr<FileStore>> create(std::filesystem::path file);
  // The same from key material already at hand.
  static SecretResult<std::shared_ptr<FileStore>> with_key_material(std::filesystem::path file,
                                                                    std::string_view material);
  ~FileStore() override;

  SecretResult<std::optional<std::string>> get(std::string_view key) override;
  SecretResult<void> set(std::string_view key, std::string_view value) override;
  SecretResult<void> remove(std::string_view key) override;

  struct Contents;

 private:
  FileStore(std::filesystem::path file, const std::array<std::uint8_t, 32>& key);
  SecretResult<Contents> read_file() const;
  SecretResult<void> write_file(Contents& contents) const;
  SecretResult<std::string> encrypt(std::string_view plaintext) const;

  std::filesystem::path m_file;
  std::array<std::uint8_t, 32> m_key;
  std::mutex m_mutex;
};

// Refuses every call with the reason the encrypted file could not be set up.
class BrokenStore final : public SecretStore {
 public:
  explicit BrokenStore(std::string reason) : m_reason(std::move(reason)) {}
  SecretResult<std::optional<std::string>> get(std::string_view) override;
  SecretResult<void> set(std::string_view, std::string_view) override;
  SecretResult<void> remove(std::string_view) override;

 private:
  std::string m_reason;
};

// The store for this process: the encrypted file when ZORV_CLI_SECRET_BACKEND reads "file"
// (white space around and letter case ignored), else the keychain. Never fails.
std::shared_ptr<SecretStore> open(const std::filesystem::path& data_dir, std::string_view service,
                                  std::shared_ptr<zorv_platform::Keychain> keychain);

// The platform UUID in the output of "ioreg -rd1 -c IOPlatformExpertDevice": the quoted
// value of the first "IOPlatformUUID" = "..." line.
std::optional<std::string> platform_uuid(std::string_view ioreg_output);

}  // namespace zorv_cli_lib::secrets
