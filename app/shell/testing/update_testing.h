// Test support for the self-update code: a minisign key pair made at test time with Debian's
// minisign tool, update packages (a gzip-compressed tar of a bundle folder) and a loopback
// HTTPS update server that serves a manifest and a package, with or without a declared
// length. Each object owns its temporary files and server threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "sim/testing/https_server.h"

namespace zorv_cli_lib::testing {

class MinisignKeys {
 public:
  MinisignKeys();
  ~MinisignKeys();
  MinisignKeys(const MinisignKeys&) = delete;
  MinisignKeys& operator=(const MinisignKeys&) = delete;

  // Base64 of the public key file: the form the application is configured with.
  const std::string& public_key() const { return m_public_key; }
  // Base64 of the ".minisig" file of `data`; `legacy` signs the data itself instead of its
  // BLAKE2b-512 digest.
  std::string sign(std::string_view data, bool legacy = false) const;

 private:
  std::filesystem::path m_dir;
  std::string m_public_key;
};

// One member of a test archive, its path written exactly as given.
struct ArchiveEntry {
  enum class Kind { kFile, kFolder, kSymlink };
  std::string path;
  std::string content;  // a file's bytes, or a link's target
  Kind kind = Kind::kFile;
};
// A gzip-compressed tar archive of the entries, in order.
std::string tar_gz(const std::vector<ArchiveEntry>& entries);

// A package: the folder `bundle_name` holding `files` (relative path -> content, executable),
// as a gzip-compressed tar archive.
std::string bundle_package(const std::string& bundle_name,
                           const std::map<std::string, std::string>& files);

class UpdateServer {
 public:
  UpdateServer();
  // Lets a held package go, so that the server's threads can end.
  ~UpdateServer();

  // "/updates/zorv-cli/latest.json" answers `manifest` (or `status` when it is not 200).
  void set_manifest(const base::json& manifest, int status = 200);
  // "/packages/zorv-cli.app.tar.gz" answers `package` in pieces of `chunk` bytes, with a
  // Content-Length or chunked without one.
  void set_package(std::string package, bool declare_length = true, std::size_t chunk = 4096);
  // A pause after each piece of the package, so that a download spans some time.
  void set_chunk_pause(std::chrono::milliseconds pause);
  // Holds the package after its first piece until `release_package`: a download that
  // stays under way for as long as the test wants.
  void hold_package();
  void release_package();
  // Requests served so far for the manifest and the package.
  int manifest_requests();
  int package_requests();

  std::string manifest_url() const { return m_https.url("/updates/zorv-cli/latest.json"); }
  std::string package_url() const { return m_https.url("/packages/zorv-cli.app.tar.gz"); }
  const std::string& ca_pem() const { return m_https.ca_pem(); }
  // A manifest for `version` whose package is the one served here.
  base::json manifest_for(const std::string& version, const std::string& signature,
                          const std::string& notes = "修复若干问题") const;

 private:
  // Before each piece after the first: waits while the package is held, then pauses.
  void between_pieces(std::chrono::milliseconds pause);

  std::mutex m_mutex;
  std::string m_manifest = "{}";
  int m_manifest_status = 200;
  std::string m_package;
  bool m_declare_length = true;
  std::size_t m_chunk = 4096;
  std::chrono::milliseconds m_pause{0};
  bool m_held = false;
  std::condition_variable m_released;
  int m_manifest_requests = 0;
  int m_package_requests = 0;
  zorv_sim::testing::HttpsServer m_https;
};

}  // namespace zorv_cli_lib::testing
