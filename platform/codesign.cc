/*
 * Signs files and bundles with Ed25519 and checks them against an anchor public key. A signed file
 * carries its JSON signature block and a trailer after the code; a bundle keeps a signed list of
 * file digests in a file of its own. File checks go through validate_cached, which runs
 * validate_fd for content it has not seen, and satisfies then compares the identity with a
 * requirement. A process is checked through its executable or, where that may not be opened,
 * through the record that record_launched must have written earlier. The result cache is the only
 * shared state and has its own mutex.
 */
#include "platform/codesign.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/sandbox.h"

namespace platform::codesign {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAnchorMacPath = "/var/db/zorv-standin/codesign/anchor.pem";
constexpr std::string_view kBundleSignature = "Contents/_CodeSignature/CodeResources";
// The trailer ends every signed file: the magic, then the block's length (little endian).
constexpr std::string_view kMagic = "ZORVSIG1";
constexpr std::size_t kTrailerSize = 16;
// The block's length comes from the file being checked, so this bounds what read_block allocates
// for it.
constexpr std::size_t kMaxBlock = 64 * 1024;
// Each signed message starts with its domain, so a signature made for a file cannot pass as one
// for a bundle under the same key.
constexpr std::string_view kCodeDomain = "zorv-codesign-code-v1\n";
constexpr std::string_view kBundleDomain = "zorv-codesign-bundle-v1\n";

struct EvpKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

EvpKey read_public(std::string_view pem) {
  // The BIO reads `pem` in place and is freed before returning, while the key stands on its own.
  // Text that holds no readable public key gives a null key.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EvpKey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

EvpKey read_private(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EvpKey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// Ed25519 hashes internally, so no digest is named and the whole message goes in with one call.
// The signature is 64 bytes long.
std::optional<std::string> ed25519_sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  const bool ok =
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  signature.resize(length);
  return signature;
}

// Only a return value of 1 counts as valid; a bad signature, a signature of the wrong length and a
// library error all give false.
bool ed25519_verify(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The anchor key, read afresh each time: a test may lay out a sandbox with its own anchor.
EvpKey anchor_key() {
  auto pem = base::read_file(anchor_path());
  // Without an anchor the key is null, and both the file check and the bundle check treat that as
  // a failed signature.
  if (!pem) return nullptr;
  return read_public(*pem);
}

// sign_file and validate_fd must build the same bytes here: domain, identifier, team and digest,
// in that order. A change to the layout invalidates existing signatures.
std::string code_message(std::string_view identifier, std::string_view team,
                         std::string_view code_hash) {
  return fmt::format("{}{}\n{}\n{}", kCodeDomain, identifier, team, code_hash);
}

bool read_exact_at(int fd, char* out, std::size_t size, off_t offset) {
  while (size > 0) {
    // pread leaves the descriptor's own offset alone, so a caller's descriptor is not disturbed.
    // Short reads continue where they stopped, and an end of file before `size` bytes is a
    // failure.
    const ssize_t got = ::pread(fd, out, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// The digest of the first `length` bytes; nothing on a read failure or once `deadline` passed
// (`timed_out` then set).
std::optional<std::string> sha256_prefix_hex(
    int fd, off_t length, std::optional<std::chrono::steady_clock::time_point> deadline = {},
    bool* timed_out = nullptr) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    // EVP_MD_CTX_free accepts null, so this covers a failed allocation as well as a failed
    // initialisation.
    EVP_MD_CTX_free(ctx);
    return std::nullopt;
  }
  // Pieces of at most 1 MiB and no larger than the file, left uncleared: the read fills each
  // piece before it is hashed. A bundle check hashes every file, plists of a few hundred bytes
  // among them, and clearing a fresh megabyte for each was about half of what the helper spent
  // in memset.
  const auto buffer_size = static_cast<std::size_t>(std::clamp<off_t>(length, 1, off_t{1} << 20));
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  off_t offset = 0;
  bool ok = true;
  // With length 0 the loop does not run and the result is the digest of empty input.
  while (ok && offset < length) {
    // The deadline is looked at once for each piece, so a check can overrun it by the time one
    // piece of up to 1 MiB takes.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      if (timed_out != nullptr) *timed_out = true;
      ok = false;
      break;
    }
    // The last piece is cut to what is left: 2.5 MiB are read as 1 MiB, 1 MiB and 512 KiB. Bytes
    // after `length`, such as the signature block, never enter the digest.
    const auto want =
        static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(buffer_size), length - offset));
    ok = read_exact_at(fd, buffer.get(), want, offset) &&
         EVP_DigestUpdate(ctx, buffer.get(), want) == 1;
    offset += static_cast<off_t>(want);
  }
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return base::hex_lower(std::span<const std::uint8_t>(digest.data(), size));
}

struct Block {
  // Where the JSON block starts, and so the number of bytes that the signed digest covers.
  off_t code_length = 0;
  base::json fields;
};

// The signature block of an open file, or nothing when it carries none.
std::optional<Block> read_block(int fd, off_t size) {
  if (size < static_cast<off_t>(kTrailerSize)) return std::nullopt;
  std::array<char, kTrailerSize> trailer{};
  if (!read_exact_at(fd, trailer.data(), trailer.size(), size - static_cast<off_t>(kTrailerSize))) {
    return std::nullopt;
  }
  if (std::string_view(trailer.data(), kMagic.size()) != kMagic) return std::nullopt;
  std::uint64_t length = 0;
  // Goes from the highest byte down because the length is stored little endian: the bytes C8 00 00
  // 00 00 00 00 00 give 200.
  for (int i = 7; i >= 0; --i) {
    length = (length << 8) | static_cast<unsigned char>(trailer[kMagic.size() + i]);
  }
  // The upper bound is tested before the addition, so the sum cannot overflow. The last test keeps
  // the block from starting before the file does.
  if (length == 0 || length > kMaxBlock || static_cast<off_t>(length + kTrailerSize) > size) {
    return std::nullopt;
  }
  std::string text(length, '\0');
  // The file is read from its end: with 1000 bytes and a block of 200, the trailer starts at 984
  // and the block at 784, so bytes 0 to 783 are code.
  const off_t at = size - static_cast<off_t>(kTrailerSize + length);
  if (!read_exact_at(fd, text.data(), text.size(), at)) return std::nullopt;
  auto fields = base::parse_json(text);
  if (!fields || !fields->is_object()) return std::nullopt;
  return Block{at, std::move(*fields)};
}

// An entry that is missing or not a string reads as empty; callers test the fields they cannot do
// without.
std::string field(const base::json& fields, const char* name) {
  auto it = fields.find(name);
  return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Works from cheap to costly: type, size, block, signature, and only then the digest of the code.
// The signature shows that the anchor's key vouched for the digest in the block; the last
// comparison ties that digest to the bytes in this file. Both are needed.
CsResult<SigningInfo> validate_fd(
    int fd, std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::fail(kErrSecCSStaticCodeNotFound);
  }
  if (st.st_size > kMaxCodeBytes) return base::fail(kErrSecCSBadObjectFormat);
  auto block = read_block(fd, st.st_size);
  if (!block) return base::fail(kErrSecCSUnsigned);
  SigningInfo info{field(block->fields, "identifier"), field(block->fields, "team"),
                   field(block->fields, "code_sha256")};
  auto signature = base::base64_decode(field(block->fields, "signature"));
  EvpKey anchor = anchor_key();
  if (!signature || anchor == nullptr || info.identifier.empty() ||
      !ed25519_verify(anchor.get(), code_message(info.identifier, info.team_id, info.unique),
                      *signature)) {
    return base::fail(kErrSecCSSignatureFailed);
  }
  bool timed_out = false;
  auto actual = sha256_prefix_hex(fd, block->code_length, deadline, &timed_out);
  // Kept apart from a mismatch, because validate_cached stores a mismatch but not a timeout.
  if (timed_out) return base::fail(kErrSecCSTimedOut);
  if (!actual || *actual != info.unique) return base::fail(kErrSecCSSignatureFailed);
  return info;
}

// Checks of the same file content are cached: peers are checked on every connection.
using FileKey = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::string>;

// Remembers failures as well as successes, under device, inode, size, modification time and the
// anchor's digest. A hit needs no hashing and is returned whatever the deadline says.
CsResult<SigningInfo> validate_cached(
    int fd, std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
  static std::mutex mutex;
  static std::map<FileKey, CsResult<SigningInfo>> cache;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(kErrSecCSStaticCodeNotFound);
  // The anchor is part of the key: a check against another anchor is another check.
  auto anchor = base::read_file(anchor_path());
  const FileKey key{st.st_dev,          st.st_ino,
                    st.st_size,         st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec, anchor ? base::sha256_hex(*anchor) : std::string()};
  {
    // The lock is not held during validate_fd, so hashing a large file does not hold up other
    // checks. Two threads may then check the same file at once; emplace keeps the first result
    // stored.
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  auto result = validate_fd(fd, deadline);
  // A check cut short says nothing about the file.
  if (!result && result.error() == kErrSecCSTimedOut) return result;
  std::lock_guard lock(mutex);
  // Bounds the cache without tracking age: it can reach 257 entries, and the next insertion
  // empties it first.
  if (cache.size() > 256) cache.clear();
  cache.emplace(key, result);
  return result;
}

CsResult<SigningInfo> satisfies(CsResult<SigningInfo> info, const Requirement& requirement) {
  // An earlier error passes through unchanged, so kErrSecCSReqFailed means that the signature held
  // but belongs to another identifier or team.
  if (!info) return info;
  if (info->identifier != requirement.identifier || info->team_id != requirement.team_id) {
    return base::fail(kErrSecCSReqFailed);
  }
  return info;
}

// The executable of a running process; errno tells a process that is gone (ENOENT, ESRCH)
// from one this process may not look into (EACCES, EPERM).
base::Result<base::UniqueFd, int> open_guest(pid_t pid) {
  if (pid <= 0) return base::fail(ESRCH);
  // Opening through /proc reaches the file the process is running, even if its path has since been
  // replaced or removed.
  const int fd = ::open(fmt::format("/proc/{}/exe", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(errno);
  return base::UniqueFd(fd);
}

constexpr std::string_view kLaunchRecordsMacPath = "/var/run/zorv-launchd";
constexpr std::size_t kMaxLaunchRecord = 64 * 1024;

fs::path launch_record_path(pid_t pid) {
  return launch_records_dir() / fmt::format("{}.json", pid);
}

// Root's and writable by nobody else: what another user cannot have put or changed there.
bool root_only(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// The signing information root recorded for the process now behind `pid`.
CsResult<SigningInfo> launch_record_info(pid_t pid) {
  struct stat folder {};
  const fs::path dir = launch_records_dir();
  // The folder is checked before the record: someone who could write to it could swap the files
  // inside. lstat makes a link in its place fail the directory test.
  if (::lstat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || !root_only(folder)) {
    return base::fail(kErrSecCSNoSuchCode);
  }
  const int fd = ::open(launch_record_path(pid).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(kErrSecCSNoSuchCode);
  base::UniqueFd owned(fd);
  struct stat st {};
  // Type, owner and mode are read from the open descriptor, so they describe the very file that is
  // parsed below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !root_only(st)) {
    return base::fail(kErrSecCSNoSuchCode);
  }
  auto text = base::read_fd_limited(fd, launch_record_path(pid), kMaxLaunchRecord);
  if (!text) return base::fail(kErrSecCSNoSuchCode);
  auto record = base::parse_json(*text);
  if (!record || !record->is_object()) return base::fail(kErrSecCSNoSuchCode);
  const auto number = [&](const char* name) -> std::optional<std::uint64_t> {
    auto it = record->find(name);
    // A negative number, a fraction or a string counts as missing, which refuses the record.
    if (it == record->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  const auto recorded_pid = number("pid");
  const auto recorded_start = number("start_time");
  // Read after the record: a process that took the id since has another start time.
  const auto start = process_start_time(pid);
  // The id in the record must match the one asked for, and the start time tells a reused id apart:
  // a record for process 812 with start 5000 does not fit a later 812 with start 9000.
  if (!recorded_pid || *recorded_pid != static_cast<std::uint64_t>(pid) || !recorded_start ||
      !start || *recorded_start != *start) {
    return base::fail(kErrSecCSNoSuchCode);
  }
  SigningInfo info{field(*record, "identifier"), field(*record, "team"), field(*record, "unique")};
  // The team may be empty here; the identifier and the code digest may not.
  if (info.identifier.empty() || info.unique.empty()) return base::fail(kErrSecCSNoSuchCode);
  return info;
}

// Requirement tokens: words, quoted strings and "=".
std::optional<std::vector<std::string>> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '"') {
      // A quoted token keeps its opening quote as a marker and drops the closing one, so that
      // parse_requirement can tell the string "and" from the word and.
      std::string value = "\"";
      ++i;
      bool closed = false;
      while (i < text.size()) {
        // A backslash takes the next character literally, which undoes what quote does: a\"b
        // inside quotes becomes a"b.
        if (text[i] == '\\' && i + 1 < text.size()) {
          value += text[i + 1];
          i += 2;
        } else if (text[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += text[i++];
        }
      }
      // Text that ends inside a quoted string is refused as a whole.
      if (!closed) return std::nullopt;
      tokens.push_back(std::move(value));
    } else if (c == '=') {
      tokens.emplace_back("=");
      ++i;
    } else {
      std::string word;
      // A word also ends at "=" or a quote, so spaces around them are optional. The first
      // character is none of the three, so the loop takes at least one and the scan moves on.
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) &&
             text[i] != '=' && text[i] != '"') {
        word += text[i++];
      }
      tokens.push_back(std::move(word));
    }
  }
  return tokens;
}

// Escapes quotes and backslashes, so that a value put into requirement text comes back unchanged
// from tokenize.
std::string quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The digest of a whole file, read in pieces from its descriptor: a bundle holds programs of
// a hundred megabytes and more, and a copy of each in memory costs more than its hashing.
base::Result<std::string> file_sha256_hex(const fs::path& path) {
  auto fd = TRY(base::open_fd(path, O_RDONLY));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return base::fail(base::Error::from_errno(errno, "stat " + path.string()));
  }
  // Hashes the size seen by fstat. A file that shrank since then makes a read come up short, which
  // leaves no digest.
  auto digest = sha256_prefix_hex(fd.get(), info.st_size);
  // A file that shrank or grew while it was read has no one digest.
  char past_end = 0;
  if (!digest || ::pread(fd.get(), &past_end, 1, info.st_size) != 0) {
    return base::fail(
        base::Error::other("read " + path.string() + ": failed or changed meanwhile"));
  }
  return *digest;
}

base::Result<std::map<std::string, std::string>> bundle_files(const fs::path& bundle_root) {
  std::map<std::string, std::string> files;
  const fs::path contents = bundle_root / "Contents";
  std::error_code ec;
  fs::recursive_directory_iterator it(contents, ec);
  if (ec) return base::fail(base::Error::from_errno(ec.value(), "list " + contents.string()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail(base::Error::from_errno(ec.value(), "list " + contents.string()));
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string relative = fs::relative(it->path(), bundle_root).generic_string();
    // The signature file cannot list its own digest, since writing the list changes it. Signing
    // and checking both leave it out here.
    if (relative == kBundleSignature) continue;
    files.emplace(relative, TRY(file_sha256_hex(it->path())));
  }
  return files;
}

// The map is sorted by path, so the same files give the same message in whatever order the folder
// was listed.
std::string bundle_message(const std::map<std::string, std::string>& files) {
  std::string message(kBundleDomain);
  for (const auto& [path, digest] : files) message += fmt::format("{}\t{}\n", path, digest);
  return message;
}

}  // namespace

// The wording must keep the token sequence in parse_requirement, which accepts this one form only.
std::string requirement_text(std::string_view identifier, std::string_view team_id) {
  return fmt::format("anchor apple generic and identifier {} and certificate leaf[subject.OU] = {}",
                     quote(identifier), quote(team_id));
}

CsResult<Requirement> parse_requirement(std::string_view text) {
  auto tokens = tokenize(text);
  // The eleven tokens of the accepted form. A lone quote stands for a quoted string with free
  // content, at positions 5 and 10; the other tokens must match exactly.
  static const std::vector<std::string> kShape = {
      "anchor", "apple",       "generic",          "and", "identifier", "\"",
      "and",    "certificate", "leaf[subject.OU]", "=",   "\""};
  if (!tokens || tokens->size() != kShape.size()) return base::fail(kErrSecCSReqInvalid);
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const std::string& token = (*tokens)[i];
    if (kShape[i] == "\"") {
      if (!token.starts_with('"')) return base::fail(kErrSecCSReqInvalid);
    } else if (token != kShape[i]) {
      return base::fail(kErrSecCSReqInvalid);
    }
  }
  // substr(1) removes the quote that tokenize left as a marker.
  return Requirement{(*tokens)[5].substr(1), (*tokens)[10].substr(1)};
}

fs::path anchor_path() { return base::sandbox::system_path(kAnchorMacPath); }

CsResult<SigningInfo> static_code_info(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(kErrSecCSStaticCodeNotFound);
  base::UniqueFd owned(fd);
  return validate_cached(owned.get());
}

CsResult<SigningInfo> check_static_code(const fs::path& path, const Requirement& requirement) {
  return satisfies(static_code_info(path), requirement);
}

CsResult<SigningInfo> guest_code_info(pid_t pid) {
  auto fd = open_guest(pid);
  if (fd) return validate_cached(fd->get());
  // Only a refusal for lack of permission leads to the launch record. A process that is gone is
  // reported as such, even if its record is still there.
  if (fd.error() == EACCES || fd.error() == EPERM) return launch_record_info(pid);
  return base::fail(kErrSecCSNoSuchCode);
}

fs::path launch_records_dir() { return base::sandbox::system_path(kLaunchRecordsMacPath); }

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = base::read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // The command name in parentheses may hold anything, spaces and ")" included: the fields
  // are counted from its last ")". The start time is field 22; field 3 follows the name.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  for (int field_number = 3; field_number <= 22; ++field_number) {
    while (at < text->size() && (*text)[at] == ' ') ++at;
    // The last field has no space after it; find then gives npos and the end of the text is taken
    // instead.
    const std::size_t end = std::min(text->find(' ', at), text->size());
    if (field_number == 22) {
      std::uint64_t value = 0;
      const auto [ptr, error] = std::from_chars(text->data() + at, text->data() + end, value);
      // The number must fill the whole field: an empty field, a value that overflows or digits
      // followed by something else give no start time.
      if (error != std::errc() || ptr != text->data() + end || at == end) return std::nullopt;
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

// Checks the running executable and writes down the result for processes that may not open it
// themselves. The record is of use only when root writes it, as launch_record_info refuses other
// owners.
CsResult<SigningInfo> record_launched(pid_t pid) {
  auto fd = open_guest(pid);
  if (!fd) return base::fail(kErrSecCSNoSuchCode);
  const SigningInfo info = TRY(validate_cached(fd->get()));
  const auto start = process_start_time(pid);
  if (!start) return base::fail(kErrSecCSNoSuchCode);
  const base::json record = {{"pid", static_cast<std::uint64_t>(pid)},
                             {"start_time", *start},
                             {"identifier", info.identifier},
                             {"team", info.team_id},
                             {"unique", info.unique}};
  auto text = base::dump_pretty(record);
  // Modes 0755 and 0644 let other users read the records and leave out the write bits for group
  // and others, which root_only refuses.
  if (!text || !base::create_dir_with_mode(launch_records_dir(), 0755) ||
      !zorv_cli_lib::fsutil::write_replacing(launch_record_path(pid), *text, 0644)) {
    return base::fail(kErrSecCSNoSuchCode);
  }
  return info;
}

// A failed unlink is ignored. A record that stays behind does not fit a later process with the
// same id, whose start time differs.
void forget_launched(pid_t pid) { ::unlink(launch_record_path(pid).c_str()); }

CsResult<SigningInfo> check_guest_code(pid_t pid, const Requirement& requirement) {
  return satisfies(guest_code_info(pid), requirement);
}

CsResult<SigningInfo> check_open_code(int fd, const Requirement& requirement,
                                      std::chrono::steady_clock::time_point deadline) {
  return satisfies(validate_cached(fd, deadline), requirement);
}

CsResult<SigningInfo> self_info() { return guest_code_info(::getpid()); }

fs::path guest_executable(pid_t pid) {
  std::error_code ec;
  // This gives only the path as text, which may by now name another file; the signature checks
  // open the executable through open_guest instead.
  auto path = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  return ec ? fs::path() : path;
}

// Checks the signature over the list first and hashes the files only once the list is known to be
// signed.
CsResult<void> check_bundle(const fs::path& bundle_root) {
  auto text = base::read_file(bundle_root / kBundleSignature);
  if (!text) return base::fail(kErrSecCSUnsigned);
  auto record = base::parse_json(*text);
  // Indexing adds a null "files" where the record has none, and null is not an object, so a
  // missing list fails here too.
  if (!record || !record->is_object() || !(*record)["files"].is_object()) {
    return base::fail(kErrSecCSSignatureFailed);
  }
  std::map<std::string, std::string> listed;
  for (const auto& [path, digest] : (*record)["files"].items()) {
    if (!digest.is_string()) return base::fail(kErrSecCSSignatureFailed);
    listed.emplace(path, digest.get<std::string>());
  }
  auto signature = base::base64_decode(field(*record, "signature"));
  EvpKey anchor = anchor_key();
  if (!signature || anchor == nullptr ||
      !ed25519_verify(anchor.get(), bundle_message(listed), *signature)) {
    return base::fail(kErrSecCSSignatureFailed);
  }
  auto actual = bundle_files(bundle_root);
  // The two maps must be equal as a whole, so a changed digest, a listed file that is gone and an
  // extra file that is not listed each fail. So does a bundle that could not be read through.
  if (!actual || *actual != listed) return base::fail(kErrSecCSBadResource);
  return {};
}

base::Result<KeyPair> generate_key_pair() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (raw == nullptr) return base::fail(base::Error::other("Ed25519 key generation failed"));
  EvpKey key(raw);
  auto write = [&](bool secret) -> std::optional<std::string> {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return std::nullopt;
    const int ok =
        secret ? PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PUBKEY(bio, key.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::optional<std::string> out;
    // The data pointer belongs to the BIO, so the text is copied before BIO_free. The private key
    // is written without a passphrase, as no cipher is passed.
    if (ok == 1 && size > 0) out = std::string(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
  };
  auto private_pem = write(true);
  auto public_pem = write(false);
  if (!private_pem || !public_pem) {
    return base::fail(base::Error::other("Ed25519 key encoding failed"));
  }
  return KeyPair{std::move(*private_pem), std::move(*public_pem)};
}

std::string team_for_public_key(std::string_view public_pem) {
  // The team is the first 10 hex digits of the digest in capitals, such as 3FA9C01B7E. It is taken
  // over the PEM text, so even another line ending gives another team.
  std::string team = base::sha256_hex(public_pem).substr(0, 10);
  for (char& c : team) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return team;
}

// Replaces the file with its code, a new JSON block and the trailer, and keeps its permission
// bits. The file stays as it was if a step before the final write fails.
base::Result<void> sign_file(const fs::path& path, std::string_view identifier,
                             std::string_view team_id, std::string_view private_pem) {
  EvpKey key = read_private(private_pem);
  if (key == nullptr) return base::fail(base::Error::invalid_input("unreadable signing key"));
  std::string bytes = TRY(base::read_file(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::fail(base::Error::from_errno(errno, "stat " + path.string()));
  }
  // Drop an existing signature so that signing again replaces it.
  if (bytes.size() >= kTrailerSize &&
      std::string_view(bytes).substr(bytes.size() - kTrailerSize, kMagic.size()) == kMagic) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    base::UniqueFd owned(fd);
    if (fd >= 0) {
      // The magic alone is not enough: unless a whole block parses, all bytes are kept and signed
      // as code.
      if (auto block = read_block(fd, static_cast<off_t>(bytes.size()))) {
        bytes.resize(static_cast<std::size_t>(block->code_length));
      }
    }
  }
  // Computed after an old block was cut off, so it covers the same range that validate_fd hashes
  // later.
  const std::string code_hash = base::sha256_hex(bytes);
  auto signature = ed25519_sign(key.get(), code_message(identifier, team_id, code_hash));
  if (!signature) return base::fail(base::Error::other("Ed25519 signing failed"));
  base::json block = {{"identifier", identifier},
                      {"team", team_id},
                      {"code_sha256", code_hash},
                      {"signature", base::base64_encode(*signature)}};
  const std::string text = TRY(base::dump_compact(block));
  std::string trailer(kMagic);
  std::uint64_t length = text.size();
  // Lowest byte first, as read_block expects: a length of 300 is written as 2C 01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) trailer += static_cast<char>((length >> (8 * i)) & 0xff);
  bytes += text;
  bytes += trailer;
  return zorv_cli_lib::fsutil::write_replacing(path, bytes, st.st_mode & 07777);
}

// Programs inside the bundle must be signed with sign_file before this runs, because signing them
// afterwards changes their bytes and the digests listed here.
base::Result<void> sign_bundle(const fs::path& bundle_root, std::string_view private_pem) {
  EvpKey key = read_private(private_pem);
  if (key == nullptr) return base::fail(base::Error::invalid_input("unreadable signing key"));
  const auto files = TRY(bundle_files(bundle_root));
  auto signature = ed25519_sign(key.get(), bundle_message(files));
  if (!signature) return base::fail(base::Error::other("Ed25519 signing failed"));
  base::json listed = base::json::object();
  for (const auto& [path, digest] : files) listed[path] = digest;
  base::json record = {{"files", listed}, {"signature", base::base64_encode(*signature)}};
  const fs::path target = bundle_root / kBundleSignature;
  std::error_code ec;
  // On a first signing the signature folder may be missing; one that already exists is not an
  // error.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return base::fail(base::Error::from_errno(ec.value(), "create " + target.string()));
  const std::string text = TRY(base::dump_pretty(record));
  return zorv_cli_lib::fsutil::write_replacing(target, text, 0644);
}

}  // namespace platform::codesign
