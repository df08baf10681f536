/*
 * Produces signed update packages and serves them over local HTTPS, so that the updater can be
 * tested from manifest to download. Archives are built in memory, signed with a throwaway key pair
 * by the minisign tool, and described by a manifest that a test then sets on the server. The
 * server sends a package in pieces, with an optional pause or hold between them, to make progress
 * and interruption observable. Settings and request counts are shared between the test and the
 * server's threads under one mutex.
 */
#include "app/shell/testing/update_testing.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"

namespace zorv_cli_lib::testing {

namespace {

namespace fs = std::filesystem;

constexpr const char* kMinisign = "/usr/bin/minisign";

fs::path make_temp_dir() {
  // A writable array is needed because `mkdtemp` replaces the X's in place. The returned pointer
  // refers to this local array, so it is turned into a path before the function ends.
  char tmpl[] = "/tmp/zorv-update-test-XXXXXX";
  char* made = ::mkdtemp(tmpl);
  if (made == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder";
    return {};
  }
  return made;
}

std::string run_tool(std::vector<std::string> argv) {
  base::Command command;
  command.argv = std::move(argv);
  auto out = base::run(command, std::chrono::seconds(60));
  if (!out) {
    ADD_FAILURE() << command.argv[0] << ": " << out.error().message;
    return {};
  }
  if (!out->status.success()) {
    // A non-zero exit marks the test as failed but still returns the output; a tool that could not
    // be run at all gives an empty string.
    ADD_FAILURE() << command.argv[0] << " " << out->status.describe() << ": " << out->err;
  }
  return out->out;
}

}  // namespace

MinisignKeys::MinisignKeys() : m_dir(make_temp_dir()) {
  // "-W" creates the secret key without a password, so signing later runs without a prompt.
  run_tool({kMinisign, "-G", "-W", "-p", (m_dir / "key.pub").string(), "-s",
            (m_dir / "key.sec").string()});
  auto text = base::read_file(m_dir / "key.pub");
  if (!text) {
    ADD_FAILURE() << text.error().message;
    return;
  }
  // The whole key file is encoded, comment line included, not just the key inside it. `sign()`
  // treats the signature file the same way.
  m_public_key = base::base64_encode(*text);
}

MinisignKeys::~MinisignKeys() {
  std::error_code ec;
  // The overload with an error code is used so that a failed clean-up does not throw out of the
  // destructor.
  fs::remove_all(m_dir, ec);
}

std::string MinisignKeys::sign(std::string_view data, bool legacy) const {
  // Random names keep the files of repeated calls apart in the one key folder.
  const fs::path file = m_dir / ("data-" + base::hex_lower(base::random_bytes(4)));
  EXPECT_TRUE(base::write_file(file, data));
  std::vector<std::string> argv = {kMinisign, "-S",
                                   "-s",      (m_dir / "key.sec").string(),
                                   "-m",      file.string(),
                                   "-x",      file.string() + ".minisig",
                                   "-t",      "zorv-cli update"};
  // Position 2 is right after "-S", so the call becomes "minisign -S -l -s ..." and asks for the
  // legacy signature format.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  run_tool(argv);
  auto signature = base::read_file(file.string() + ".minisig");
  if (!signature) {
    ADD_FAILURE() << signature.error().message;
    return {};
  }
  return base::base64_encode(*signature);
}

std::string tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  archive_write_add_filter_gzip(writer);
  // The address of `out` is handed to the write callback, which appends each compressed block to
  // it and reports the full length as taken; a shorter count would mean a partial write.
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const ArchiveEntry& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    // The meaning of `content` depends on the kind: the bytes of a file, the target of a symbolic
    // link, and nothing for a folder. The size is set before the header is written because the
    // header carries it.
    switch (item.kind) {
      case ArchiveEntry::Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0755);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case ArchiveEntry::Kind::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case ArchiveEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, item.content.c_str());
        break;
    }
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    // An empty file consists of its header alone.
    if (item.kind == ArchiveEntry::Kind::kFile && !item.content.empty()) {
      archive_write_data(writer, item.content.data(), item.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing flushes the end of the archive and of the gzip stream into `out`; returning before
  // this would give a cut-off package.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

std::string bundle_package(const std::string& bundle_name,
                           const std::map<std::string, std::string>& files) {
  // The bundle folder comes first, then the files in the map's sorted path order. For "A.app" with
  // "Contents/x" the entries are "A.app/" and "A.app/Contents/x"; no entry is made for "Contents"
  // itself.
  std::vector<ArchiveEntry> entries{{bundle_name + "/", {}, ArchiveEntry::Kind::kFolder}};
  for (const auto& [path, content] : files) {
    entries.push_back(
        {fmt::format("{}/{}", bundle_name, path), content, ArchiveEntry::Kind::kFile});
  }
  return tar_gz(entries);
}

UpdateServer::UpdateServer() {
  m_https.server().Get("/updates/zorv-cli/latest.json",
                       [this](const httplib::Request&, httplib::Response& res) {
                         std::lock_guard lock(m_mutex);
                         ++m_manifest_requests;
                         res.status = m_manifest_status;
                         res.set_content(m_manifest, "application/json");
                       });
  m_https.server().Get("/packages/zorv-cli.app.tar.gz", [this](const httplib::Request&,
                                                               httplib::Response& res) {
    std::string package;
    bool declare_length;
    std::size_t chunk;
    std::chrono::milliseconds pause;
    {
      // The package and its pacing are copied at the start of a request, so later setter calls
      // affect the next download and not a running one. A hold is different: it is looked up
      // between pieces.
      std::lock_guard lock(m_mutex);
      ++m_package_requests;
      package = m_package;
      declare_length = m_declare_length;
      // A piece size of 0 is raised to 1, since an empty write would not advance the offset.
      chunk = std::max<std::size_t>(m_chunk, 1);
      pause = m_pause;
    }
    // The providers below run after this handler has returned, so they share ownership of the
    // bytes.
    auto shared = std::make_shared<std::string>(std::move(package));
    if (declare_length) {
      res.set_content_provider(
          shared->size(), "application/octet-stream",
          [this, shared, chunk, pause](size_t offset, size_t length, httplib::DataSink& sink) {
            // The first piece goes out without waiting, so a held download has begun before it
            // stalls. Ten bytes in pieces of 4 are sent as 4, 4 and 2, with a wait before the
            // second and the third.
            if (offset > 0) between_pieces(pause);
            return sink.write(shared->data() + offset, std::min(length, chunk));
          });
    } else {
      res.set_chunked_content_provider(
          "application/octet-stream",
          [this, shared, chunk, pause](size_t offset, httplib::DataSink& sink) {
            // Without a declared length the end has to be signalled. An empty package gets here on
            // the first call, at offset 0.
            if (offset >= shared->size()) {
              sink.done();
              return true;
            }
            if (offset > 0) between_pieces(pause);
            return sink.write(shared->data() + offset, std::min(shared->size() - offset, chunk));
          });
    }
  });
  m_https.start();
}

// A download still waiting on the hold would keep its server thread blocked while the server shuts
// down, so it is released before the members are destroyed.
UpdateServer::~UpdateServer() { release_package(); }

void UpdateServer::hold_package() {
  std::lock_guard lock(m_mutex);
  m_held = true;
}

void UpdateServer::release_package() {
  {
    std::lock_guard lock(m_mutex);
    m_held = false;
  }
  m_released.notify_all();
}

void UpdateServer::between_pieces(std::chrono::milliseconds pause) {
  {
    std::unique_lock lock(m_mutex);
    // The flag is checked again on each wake-up, and the wait gives up the mutex, so a test can
    // still call the other methods during a hold.
    m_released.wait(lock, [this] { return !m_held; });
  }
  // The pause is outside the lock, so a slow download does not block the manifest or the setters.
  std::this_thread::sleep_for(pause);
}

void UpdateServer::set_chunk_pause(std::chrono::milliseconds pause) {
  std::lock_guard lock(m_mutex);
  m_pause = pause;
}

int UpdateServer::manifest_requests() {
  std::lock_guard lock(m_mutex);
  return m_manifest_requests;
}

int UpdateServer::package_requests() {
  std::lock_guard lock(m_mutex);
  return m_package_requests;
}

void UpdateServer::set_manifest(const base::json& manifest, int status) {
  std::lock_guard lock(m_mutex);
  m_manifest = manifest.dump();
  m_manifest_status = status;
}

void UpdateServer::set_package(std::string package, bool declare_length, std::size_t chunk) {
  std::lock_guard lock(m_mutex);
  m_package = std::move(package);
  m_declare_length = declare_length;
  m_chunk = chunk;
}

base::json UpdateServer::manifest_for(const std::string& version, const std::string& signature,
                                      const std::string& notes) const {
  // Just builds the document; it is served after a call to `set_manifest()`. The signature is
  // inserted as given, so a test can pass a wrong one.
  return base::json{
      {"version", version},
      {"notes", notes},
      {"pub_date", "2026-12-01T08:00:00Z"},
      {"platforms", {{"darwin-x86_64", {{"url", package_url()}, {"signature", signature}}}}}};
}

}  // namespace zorv_cli_lib::testing
