// Stand-in for the Security framework's code signing. An executable is signed by appending a
// signature block: its identifier, its team and an Ed25519 signature over the SHA-256 of the
// code (the file without the block). The signature's "unique" value (the code hash) is that
// SHA-256 in lower-case hexadecimal, the same whether it is read from the file, from a running
// process (its executable as the kernel reports it) or from oneself. A bundle is signed by a
// list of every file below its "Contents" with their digests, signed the same way. Signatures
// are checked against one anchor public key inside the sandbox ("anchor.pem" in the code
// signing folder of the stand-ins' state); the private key exists only in the build folder or
// in a test, never in the source tree.
//
// Errors are the framework's OSStatus values. Every function is thread-safe; checks of a
// process's executable are cached by file identity, so repeated peer checks are cheap.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::codesign {

using OSStatus = std::int32_t;

inline constexpr OSStatus kErrSecSuccess = 0;
inline constexpr OSStatus kErrSecCSUnimplemented = -67072;
inline constexpr OSStatus kErrSecCSStaticCodeNotFound = -67068;
inline constexpr OSStatus kErrSecCSUnsigned = -67062;
inline constexpr OSStatus kErrSecCSSignatureFailed = -67061;
inline constexpr OSStatus kErrSecCSReqInvalid = -67052;
inline constexpr OSStatus kErrSecCSReqFailed = -67050;
inline constexpr OSStatus kErrSecCSBadResource = -67054;
inline constexpr OSStatus kErrSecCSNoSuchCode = -67065;
inline constexpr OSStatus kErrSecCSBadObjectFormat = -67049;
// The stand-in's own status: a check that did not finish before its deadline.
inline constexpr OSStatus kErrSecCSTimedOut = -67000;

// The largest file whose signature is checked. A larger one is refused with
// kErrSecCSBadObjectFormat before any of it is read: a check hashes the whole file, and a huge
// (for example sparse) copy of a program would otherwise keep a checker busy for minutes.
inline constexpr std::int64_t kMaxCodeBytes = std::int64_t{512} * 1024 * 1024;

template <typename T>
using CsResult = base::Result<T, OSStatus>;

// What a valid signature says about the code.
struct SigningInfo {
  std::string identifier;
  std::string team_id;
  std::string unique;  // lower-case hexadecimal code hash
};

// The one requirement form the system uses:
//   anchor apple generic and identifier "X" and certificate leaf[subject.OU] = "T"
struct Requirement {
  std::string identifier;
  std::string team_id;
};

// The requirement text for an identifier and a team, in the form above.
std::string requirement_text(std::string_view identifier, std::string_view team_id);
// kErrSecCSReqInvalid for any other text (white space between the words is free).
CsResult<Requirement> parse_requirement(std::string_view text);

// The anchor public key's file on this machine (inside the sandbox).
std::filesystem::path anchor_path();

// Reads and validates the signature of a file (a missing file: kErrSecCSStaticCodeNotFound;
// no signature: kErrSecCSUnsigned; a signature that does not verify against the anchor or
// whose hash does not match the code: kErrSecCSSignatureFailed).
CsResult<SigningInfo> static_code_info(const std::filesystem::path& path);
// As `static_code_info`, and the signature must satisfy the requirement (kErrSecCSReqFailed).
CsResult<SigningInfo> check_static_code(const std::filesystem::path& path,
                                        const Requirement& requirement);
// The running process's executable as the kernel reports it (kErrSecCSNoSuchCode when the
// process is gone). The file is opened once, so a path replaced meanwhile does not matter.
// The kernel shows a root process's executable to root alone; for a process this one may not
// look into, the answer comes from the launch record that the launchd stand-in (root) wrote
// when it verified and started the process (below), matched by process id and start time,
// as the real system answers anyone who asks for a peer's code identity.
CsResult<SigningInfo> guest_code_info(pid_t pid);
CsResult<SigningInfo> check_guest_code(pid_t pid, const Requirement& requirement);
// As `check_static_code` for a file already open (for example a process's executable opened
// once through /proc), giving up with kErrSecCSTimedOut when the hashing passes `deadline`.
CsResult<SigningInfo> check_open_code(int fd, const Requirement& requirement,
                                      std::chrono::steady_clock::time_point deadline);
CsResult<SigningInfo> self_info();
// The running process's executable path (this machine's form), or an empty path.
std::filesystem::path guest_executable(pid_t pid);

// Launch records: "/var/run/zorv-launchd/<pid>.json" in a root-owned folder, root-owned and
// world-readable, holding the process id, its start time and the signing information of its
// executable. A record counts only when folder and file are root's and writable by nobody
// else and the start time is that of the process now behind the id.
std::filesystem::path launch_records_dir();
// The start time of a process (clock ticks after boot, from "/proc/<pid>/stat", which anyone
// may read): with the id it names one process for the life of the machine.
std::optional<std::uint64_t> process_start_time(pid_t pid);
// For the launchd stand-in: records the running process from its executable as the kernel
// reports it (it must carry a valid signature), and forgets it once the process has ended.
CsResult<SigningInfo> record_launched(pid_t pid);
void forget_launched(pid_t pid);

// Bundle check: "Contents/_CodeSignature/CodeResources" lists every regular file below
// "Contents" (but itself) with its digest, and its signature verifies against the anchor.
// A missing, changed or unlisted file is kErrSecCSBadResource.
CsResult<void> check_bundle(const std::filesystem::path& bundle_root);

// Signing, for the build's signer program and for tests.
struct KeyPair {
  std::string private_pem;
  std::string public_pem;
};
base::Result<KeyPair> generate_key_pair();
// The team identifier a key signs for: the first ten hexadecimal digits, upper case, of the
// SHA-256 of the public key's PEM text (the build computes the same from the file).
std::string team_for_public_key(std::string_view public_pem);
// Appends (or replaces) the signature of `path`; the file is rewritten through a temporary
// name and a rename, so a running copy of it is never changed in place.
base::Result<void> sign_file(const std::filesystem::path& path, std::string_view identifier,
                             std::string_view team_id, std::string_view private_pem);
base::Result<void> sign_bundle(const std::filesystem::path& bundle_root,
                               std::string_view private_pem);

}  // namespace platform::codesign
