/*
 * Stores named secrets in the platform keychain or in a JSON file whose entries are sealed with
 * AES-256-GCM, with a third store that answers each call with a fixed error. open() chooses among
 * them from an environment variable. The file store derives its key once, from the machine's UUID,
 * and keeps only that key in memory. Its get, set and remove each take the lock and read the whole
 * file anew; the two that change it then write it back in full. Failures come back as message
 * strings, and a key that is not present is not a failure.
 */
#include "app/profiles/secrets.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <system_error>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/fsutil.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/utf8.h"

namespace zorv_cli_lib::secrets {

namespace {

constexpr std::string_view kMachineIdFailed = "无法获取本机机器标识";
constexpr std::string_view kCipherFailed = "初始化加密器失败";
constexpr std::string_view kDamaged = "凭据文件损坏";
constexpr std::string_view kEmptyValue = "凭据内容为空";
constexpr std::string_view kEncryptFailed = "加密失败";
constexpr std::string_view kNoStorageAccess = "Couldn't access platform secure storage: {}";
constexpr std::string_view kNotUtf8 = "Data is not UTF-8 encoded";
constexpr std::string_view kPlatformFailure = "Platform secure storage failure: {}";

constexpr std::string_view kVersionKey = "version";
// Kept in the same map as the secrets, but write_file() adds it by itself and does not count it as
// content worth keeping a file for.
constexpr std::string_view kVerifyKey = "__verify";
// The plaintext of the "__verify" entry: a fixed 24-character label.
constexpr std::string_view kVerifyLabel = "zorv-cli-secret-verify-1";
static_assert(kVerifyLabel.size() == 24);

constexpr std::string_view kUuidName = "IOPlatformUUID";
// Part of the key derivation, like the salt: changing either yields another key, and files already
// written can no longer be decrypted.
constexpr int kIterations = 100000;
// A sealed value is the nonce, the ciphertext and the tag, in that order. Five bytes of text
// become 12 + 5 + 16 = 33 bytes, stored as 44 base64 characters.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The tool answers at once on a real machine; a hung one must not hold up start-up.
constexpr std::chrono::seconds kIoregTimeout{10};

// The 20-byte key-derivation salt, the same on every machine, put together at run time.
std::string salt() {
  std::string value = "zorv-cli/";
  value += "secrets/kdf";
  return value;
}

// Separates a keychain that cannot be reached or written from all other failures. get() and
// remove() deal with a missing item before they call this.
std::string keychain_error(zorv_platform::OSStatus status) {
  switch (status) {
    case zorv_platform::kErrSecInvalidKeychain:
    case zorv_platform::kErrSecNoSuchKeychain:
    case zorv_platform::kErrSecReadOnly:
    case zorv_platform::kErrSecNotAvailable:
      return fmt::format(kNoStorageAccess, zorv_platform::status_message(status));
    default:
      return fmt::format(kPlatformFailure, zorv_platform::status_message(status));
  }
}

// Frees the context on every way out of a function. Creation can fail, so users test `ctx` first;
// freeing null is allowed. Not to be copied, as both copies would free the same context.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Gives nothing for any failure, be it a short input, a wrong key or altered bytes; get() reports
// them all as a damaged file.
std::optional<std::string> decrypt(const std::array<std::uint8_t, 32>& key,
                                   std::string_view sealed) {
  // Keeps the subtractions below from wrapping. Exactly 28 bytes pass and stand for an empty text.
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  auto bytes = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view ciphertext = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // A copy, because the OpenSSL control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  // OpenSSL takes lengths as int, so a larger size would not survive the cast.
  if (ciphertext.size() > INT_MAX) return std::nullopt;
  CipherContext cipher;
  if (!cipher.ctx) return std::nullopt;
  // The spare byte keeps the buffer non-empty for an empty ciphertext; the resize at the end drops
  // it.
  std::string plain(ciphertext.size() + 1, '\0');
  int length = 0;
  int final_length = 0;
  // No nonce length is set, because 12 bytes is the GCM default. The tag has to be supplied before
  // the final call, which is the one that checks it. Until that succeeds, the bytes in `plain` are
  // unverified and must not leave this function.
  if (EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, key.data(), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(cipher.ctx, reinterpret_cast<unsigned char*>(plain.data()), &length,
                        bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(cipher.ctx, reinterpret_cast<unsigned char*>(plain.data()) + length,
                          &final_length) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(length) + static_cast<std::size_t>(final_length));
  return plain;
}

}  // namespace

// ---- KeyringStore ----

KeyringStore::KeyringStore(std::shared_ptr<zorv_platform::Keychain> keychain, std::string service)
    : m_keychain(std::move(keychain)), m_service(std::move(service)) {}

SecretResult<std::optional<std::string>> KeyringStore::get(std::string_view key) {
  auto found = m_keychain->find_generic_password(m_service, key);
  if (!found) {
    // A missing item is a successful, empty answer, so callers can tell "not stored" from "could
    // not look".
    if (found.error() == zorv_platform::kErrSecItemNotFound) return std::nullopt;
    return base::fail(keychain_error(found.error()));
  }
  if (!base::is_valid_utf8(*found)) return base::fail(std::string(kNotUtf8));
  return std::optional<std::string>(std::move(*found));
}

// The value goes to the keychain as given; unlike FileStore::set(), nothing is trimmed and an
// empty value is not refused here.
SecretResult<void> KeyringStore::set(std::string_view key, std::string_view value) {
  auto status = m_keychain->set_generic_password(m_service, key, value);
  if (status != zorv_platform::kErrSecSuccess) return base::fail(keychain_error(status));
  return {};
}

SecretResult<void> KeyringStore::remove(std::string_view key) {
  auto status = m_keychain->delete_generic_password(m_service, key);
  // Removing what is not there counts as done, so the call can be repeated.
  if (status != zorv_platform::kErrSecSuccess && status != zorv_platform::kErrSecItemNotFound) {
    return base::fail(keychain_error(status));
  }
  return {};
}

// ---- BrokenStore ----

SecretResult<std::optional<std::string>> BrokenStore::get(std::string_view) {
  // An error and not an empty result, so that an unusable store is not mistaken for one without
  // the secret.
  return base::fail(m_reason);
}
SecretResult<void> BrokenStore::set(std::string_view, std::string_view) {
  return base::fail(m_reason);
}
SecretResult<void> BrokenStore::remove(std::string_view) { return base::fail(m_reason); }

// ---- FileStore ----

struct FileStore::Contents {
  // A missing file reads as version 0, and the first set() writes that number. A file that exists
  // but has no "version" reads as 1 instead.
  std::uint32_t version = 0;
  std::map<std::string, std::string> entries;  // byte order of the keys
};

// Goes through the output line by line and returns the first well-formed value; a line that names
// the property but does not fit the pattern is skipped. For example, `"IOPlatformUUID" = "AB-12"`
// gives AB-12.
std::optional<std::string> platform_uuid(std::string_view output) {
  // Bytes that are not UTF-8 elsewhere in the output do not spoil the search. This string owns the
  // text that all the views below point into.
  std::string text = base::lossy_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    // Without a newline the position is npos, and substr() then takes the whole remainder, so an
    // unterminated last line is still read.
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto name = line.find(kUuidName);
    if (name == std::string_view::npos) continue;
    // The line reads  "IOPlatformUUID" = "<uuid>": the value is the quoted text after the
    // name's closing quote and the equals sign.
    std::string_view after = line.substr(name + kUuidName.size());
    if (!after.empty() && after.front() == '"') after.remove_prefix(1);
    while (!after.empty() && (after.front() == ' ' || after.front() == '\t'))
      after.remove_prefix(1);
    if (after.empty() || after.front() != '=') continue;
    after.remove_prefix(1);
    while (!after.empty() && (after.front() == ' ' || after.front() == '\t'))
      after.remove_prefix(1);
    if (after.empty() || after.front() != '"') continue;
    after.remove_prefix(1);
    // If the closing quote is missing, the value runs to the end of the line.
    std::string_view value = after.substr(0, after.find('"'));
    if (value.empty()) continue;
    return std::string(value);
  }
  return std::nullopt;
}

FileStore::FileStore(std::filesystem::path file, const std::array<std::uint8_t, 32>& key)
    : m_file(std::move(file)), m_key(key) {}

// OPENSSL_cleanse() is used because a plain memset() on memory about to be released may be
// optimised away.
FileStore::~FileStore() { OPENSSL_cleanse(m_key.data(), m_key.size()); }

SecretResult<std::shared_ptr<FileStore>> FileStore::create(std::filesystem::path file) {
  base::Command command;
  command.argv = {base::sandbox::system_path(kIoregPath).string(), "-rd1", "-c",
                  "IOPlatformExpertDevice"};
  command.err = base::Stdio::null();
  // The exit status is not examined: what counts is the UUID in the output.
  auto output = base::run(command, kIoregTimeout);
  // A failed run and an output without a UUID give the same message; either way there is no key
  // material and no store.
  if (!output) return base::fail(std::string(kMachineIdFailed));
  auto uuid = platform_uuid(output->out);
  if (!uuid) return base::fail(std::string(kMachineIdFailed));
  return with_key_material(std::move(file), *uuid);
}

// The same material gives the same key every time, which is what lets a later run read the file.
// The file is not opened here, so a damaged one shows up only on first use.
SecretResult<std::shared_ptr<FileStore>> FileStore::with_key_material(std::filesystem::path file,
                                                                      std::string_view material) {
  std::array<std::uint8_t, 32> key{};
  const std::string kdf_salt = salt();
  if (PKCS5_PBKDF2_HMAC(material.data(), static_cast<int>(material.size()),
                        reinterpret_cast<const unsigned char*>(kdf_salt.data()),
                        static_cast<int>(kdf_salt.size()), kIterations, EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1 ||
      EVP_aes_256_gcm() == nullptr) {
    return base::fail(std::string(kCipherFailed));
  }
  auto store = std::shared_ptr<FileStore>(new FileStore(std::move(file), key));
  // The store holds its own copy by now, so the local one can be wiped.
  OPENSSL_cleanse(key.data(), key.size());
  return store;
}

SecretResult<std::string> FileStore::encrypt(std::string_view plaintext) const {
  // Leaves room for the tag and keeps the int casts below in range.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kTagSize) {
    return base::fail(std::string(kEncryptFailed));
  }
  // Drawn anew for each call: GCM breaks down if a nonce is used twice with one key. The same text
  // therefore seals to different bytes each time.
  std::vector<std::uint8_t> nonce = base::random_bytes(kNonceSize);
  CipherContext cipher;
  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize;
  int length = 0;
  int final_length = 0;
  // The tag exists only after the final call, so it is fetched last. GCM output is as long as its
  // input, which the length check confirms before the tag is placed behind it. For the
  // 24-character label, the nonce fills bytes 0 to 11, the ciphertext 12 to 35 and the tag 36 to
  // 51.
  if (!cipher.ctx ||
      EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, m_key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(cipher.ctx, out, &length,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.ctx, out + length, &final_length) != 1 ||
      static_cast<std::size_t>(length) + static_cast<std::size_t>(final_length) !=
          plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + plaintext.size()) != 1) {
    return base::fail(std::string(kEncryptFailed));
  }
  return base::base64_encode(sealed);
}

SecretResult<FileStore::Contents> FileStore::read_file() const {
  auto text = base::read_record_file(m_file);
  if (!text) {
    // No file yet is an empty store, which lets the first set() create it.
    if (text.error().kind == base::ErrorKind::kNotFound) return Contents{};
    // Larger than any record: not a file of this format.
    if (text.error().kind == base::ErrorKind::kInvalidData)
      return base::fail(std::string(kDamaged));
    return base::fail(text.error().message);
  }
  const auto damaged = [] { return base::fail(std::string(kDamaged)); };
  if (!base::is_valid_utf8(*text)) return damaged();
  // The record reader keeps a member given twice, so a repeated "version" is seen.
  auto value = base::parse_json_record(*text);
  if (!value || !value->is_object()) return damaged();
  Contents contents;
  bool version_seen = false;
  for (const auto& [name, member] : value->items()) {
    if (name == kVersionKey) {
      if (version_seen) return damaged();
      version_seen = true;
      // Accepts 0 to 4294967295, whether the parser holds the number as unsigned or signed.
      // 4294967296, -1 and 1.5 all make the file damaged.
      if (member.is_number_unsigned()) {
        auto number = member.get<std::uint64_t>();
        if (number > UINT32_MAX) return damaged();
        contents.version = static_cast<std::uint32_t>(number);
      } else if (member.is_number_integer() && member.get<std::int64_t>() >= 0 &&
                 member.get<std::int64_t>() <= static_cast<std::int64_t>(UINT32_MAX)) {
        contents.version = static_cast<std::uint32_t>(member.get<std::int64_t>());
      } else {
        return damaged();
      }
      continue;
    }
    // One entry of the wrong type rejects the whole file. Skipping it would make the next write
    // drop it for good.
    if (!member.is_string()) return damaged();
    // Assignment means that a secret name given twice keeps the later value, whereas a repeated
    // version is refused.
    contents.entries[name] = member.get<std::string>();
  }
  if (!version_seen) contents.version = 1;
  return contents;
}

// Takes the contents by mutable reference because it may add the "__verify" entry. That entry, the
// JSON text and any error in making them come before the write, so such an error leaves the old
// file in place.
SecretResult<void> FileStore::write_file(Contents& contents) const {
  bool only_verify = true;
  for (const auto& [name, entry] : contents.entries) {
    if (name != kVerifyKey) only_verify = false;
  }
  // Also true for an empty map. Removing the last secret thus deletes the file instead of leaving
  // one with only the label.
  if (only_verify) {
    std::error_code ec;
    // remove() returns false both for a missing file and for an error; the code tells them apart,
    // and a file that is already gone is fine.
    if (!std::filesystem::remove(m_file, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      return base::fail(base::Error::from_errno(ec.value(), "remove " + m_file.string()).message);
    }
    return {};
  }
  // An existing entry is written back unchanged and not sealed again.
  if (!contents.entries.count(std::string(kVerifyKey))) {
    contents.entries[std::string(kVerifyKey)] = TRY(encrypt(kVerifyLabel));
  }
  base::ordered_json document = base::ordered_json::object();
  // The ordered document keeps the version first and the entries in the map's byte order, so the
  // layout does not depend on the order in which secrets were set.
  document[std::string(kVersionKey)] = contents.version;
  for (const auto& [name, entry] : contents.entries) document[name] = entry;
  auto text = base::dump_pretty(document);
  if (!text) return base::fail(text.error().message);
  auto written = fsutil::write_private(m_file, *text);
  if (!written) return base::fail(written.error().message);
  return {};
}

SecretResult<std::optional<std::string>> FileStore::get(std::string_view key) {
  std::lock_guard guard(m_mutex);
  Contents contents = TRY(read_file());
  auto it = contents.entries.find(std::string(key));
  if (it == contents.entries.end()) return std::nullopt;
  auto sealed = base::base64_decode(it->second);
  // Only the requested entry is decoded, so damage inside one value does not block reading the
  // others.
  if (!sealed) return base::fail(std::string(kDamaged));
  auto plain = decrypt(m_key, *sealed);
  // A file sealed with another machine's key ends here as well, because the tag check fails.
  if (!plain || !base::is_valid_utf8(*plain)) return base::fail(std::string(kDamaged));
  return plain;
}

SecretResult<void> FileStore::set(std::string_view key, std::string_view value) {
  // "  abc\n" is stored as "abc". A value of nothing but white space is refused before the file is
  // read, so an earlier value under that key stays.
  std::string_view trimmed = base::trim_unicode_space(value);
  if (trimmed.empty()) return base::fail(std::string(kEmptyValue));
  // Held across both the read and the write. Otherwise two calls could start from the same
  // contents, and the later write would lose the other's entry.
  std::lock_guard guard(m_mutex);
  Contents contents = TRY(read_file());
  contents.entries[std::string(key)] = TRY(encrypt(trimmed));
  return write_file(contents);
}

SecretResult<void> FileStore::remove(std::string_view key) {
  std::lock_guard guard(m_mutex);
  Contents contents = TRY(read_file());
  // With nothing erased, the file is not rewritten.
  if (contents.entries.erase(std::string(key)) == 0) return {};
  return write_file(contents);
}

// ---- open ----

std::shared_ptr<SecretStore> open(const std::filesystem::path& data_dir, std::string_view service,
                                  std::shared_ptr<zorv_platform::Keychain> keychain) {
  const char* raw = std::getenv(std::string(kBackendVariable).c_str());
  // Unset, not UTF-8 or any word other than "file" leads to the keychain. The comparison ignores
  // surrounding space and ASCII case, so " FILE " selects the file store.
  if (raw != nullptr && base::is_valid_utf8(raw)) {
    std::string choice(base::trim_unicode_space(raw));
    for (char& c : choice) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (choice == "file") {
      auto store = FileStore::create(data_dir / kFileName);
      // The choice of the file is kept even when it fails: the caller gets a store that reports
      // the reason on each call, not a silent move to the keychain. The result is therefore never
      // null.
      if (!store) return std::make_shared<BrokenStore>(store.error());
      return *store;
    }
  }
  return std::make_shared<KeyringStore>(std::move(keychain), std::string(service));
}

}  // namespace zorv_cli_lib::secrets
