/*
 * Finds, fetches, checks and installs an update of the application bundle. check turns the
 * manifest into an Update when its version is newer than the running one, download collects the
 * package in memory under a size bound, verify tests it against the configured key, and install
 * unpacks it beside the bundle and swaps the two folders. The steps share only the configuration
 * and the HTTP client, and the package passes through the caller. install does not look at the
 * signature, so the caller must have a successful verify of the same bytes first.
 */
#include "app/shell/self_updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <system_error>
#include <vector>

#include "app/shell/minisign.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/sandbox.h"
#include "base/shared_library.h"

namespace zorv_cli_lib::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHttps = "https://";

std::string http_failure(std::string_view what, const fetch::HttpError& error) {
  return fmt::format("{}: {}", what, error.message);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// --- versions ---

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

// Accepts plain decimal digits only: "0" and "10" pass, while "", "01", "-1", "1x" and values
// beyond 64 bits give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns at least one part and keeps empty ones, so "1..2" yields "1", "" and "2"; callers rely
// on that to notice doubled separators. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Parses "v1.4.0-beta.2+77" into 1, 4, 0 and the identifiers "beta" and "2". The identifiers are
// views into the argument, so the result must not outlive the string it came from.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // The build part is dropped before the dash is looked for; otherwise the dash in "1.0.0+a-b"
  // would start a pre-release.
  text = text.substr(0, text.find('+'));
  Version version;
  // Only the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre = split(text.substr(dash + 1), '.');
    for (std::string_view id : version.pre) {
      // Refuses "1.0.0-" and "1.0.0-a..b", whose split leaves an empty identifier.
      if (id.empty()) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Orders two pre-release identifiers: 2 before 10 by value, 11 before "beta" by kind, and "alpha"
// before "beta" by their characters.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  auto na = number(a), nb = number(b);
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::less;  // numeric identifiers sort first
  if (nb) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// --- package extraction ---

// libarchive's entry points. The library, and what it brings along, is loaded when a package
// is unpacked rather than when the program starts: the window's first picture does not wait
// for the loader to map and relocate it, and most runs never unpack anything.
struct ArchiveApi {
  // Each pointer takes its type from the libarchive header, so a call through it is checked like a
  // direct one. All are null until load_archive binds them.
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_filter_all) read_support_filter_all = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_read_open_memory) read_open_memory = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_write_disk_new) write_disk_new = nullptr;
  decltype(&::archive_write_disk_set_options) write_disk_set_options = nullptr;
  decltype(&::archive_write_header) write_header = nullptr;
  decltype(&::archive_write_data_block) write_data_block = nullptr;
  decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
  decltype(&::archive_write_free) write_free = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_set_pathname) entry_set_pathname = nullptr;
};

// The library's binary interface must match the header the pointer types above come from; change
// the two together.
constexpr const char* kArchiveLibrary = "libarchive.so.13";

// The loaded library, once per process; or why it could not be loaded.
const base::Result<const ArchiveApi*>& load_archive() {
  return base::load_once<ArchiveApi>(
      kArchiveLibrary, [](base::SharedLibrary& library, ArchiveApi& api) {
        // Every member of ArchiveApi needs its line here with the matching symbol name. The
        // compiler cannot check the name, and a member left out stays null until extract calls it.
        library.bind(api.read_new, "archive_read_new");
        library.bind(api.read_free, "archive_read_free");
        library.bind(api.read_support_filter_all, "archive_read_support_filter_all");
        library.bind(api.read_support_format_tar, "archive_read_support_format_tar");
        library.bind(api.read_open_memory, "archive_read_open_memory");
        library.bind(api.read_next_header, "archive_read_next_header");
        library.bind(api.read_data_block, "archive_read_data_block");
        library.bind(api.write_disk_new, "archive_write_disk_new");
        library.bind(api.write_disk_set_options, "archive_write_disk_set_options");
        library.bind(api.write_header, "archive_write_header");
        library.bind(api.write_data_block, "archive_write_data_block");
        library.bind(api.write_finish_entry, "archive_write_finish_entry");
        library.bind(api.write_free, "archive_write_free");
        library.bind(api.error_string, "archive_error_string");
        library.bind(api.entry_size, "archive_entry_size");
        library.bind(api.entry_pathname, "archive_entry_pathname");
        library.bind(api.entry_filetype, "archive_entry_filetype");
        library.bind(api.entry_hardlink, "archive_entry_hardlink");
        library.bind(api.entry_set_pathname, "archive_entry_set_pathname");
        return library.complete();
      });
}

// An archive handle, freed with the library's own function for its kind.
using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

std::string archive_text(const ArchiveApi& lib, archive* a) {
  // libarchive returns null when the handle has no error text recorded, and a std::string must not
  // be built from null.
  const char* text = lib.error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// A relative path of plain names only.
bool safe_entry_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // Compares whole components, so "a/../b" is refused while a file named "a..b" is allowed.
  for (std::string_view part : split(path, '/')) {
    if (part == "..") return false;
  }
  return true;
}

// Each entry counts toward the unpacked size with the end of its data, which for a sparse
// entry (data blocks at offsets) lies beyond the bytes the archive holds.
UpdaterResult<void> extract(std::string_view package, const fs::path& into,
                            const UnpackLimits& limits) {
  // Stays at or below limits.max_bytes throughout, which keeps the unsigned subtractions below
  // from wrapping around.
  std::uint64_t unpacked = 0;
  std::size_t entries = 0;
  auto too_large = [&] {
    return base::fail(
        fmt::format("the update package unpacks to more than {} bytes", limits.max_bytes));
  };
  const auto& loaded = load_archive();
  if (!loaded) return base::fail("cannot unpack the update package: " + loaded.error().message);
  const ArchiveApi& lib = **loaded;
  // Both handles are freed on every return. Freeing the writer also closes it, which applies
  // folder times that libarchive holds back until the contents are written.
  const ArchivePtr reader(lib.read_new(), lib.read_free);
  const ArchivePtr writer(lib.write_disk_new(), lib.write_free);
  lib.read_support_filter_all(reader.get());
  lib.read_support_format_tar(reader.get());
  // Permissions come from the archive without set-user-id bits; nothing is written through a
  // link or outside the staging folder.
  lib.write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // The reader works directly on the caller's bytes, so `package` must stay alive until the reader
  // is freed.
  if (lib.read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return base::fail("the update package is not a readable archive: " +
                      archive_text(lib, reader.get()));
  }
  archive_entry* entry = nullptr;
  while (true) {
    int status = lib.read_next_header(reader.get(), &entry);
    // The one successful way out: the archive ended cleanly between two entries. Anything other
    // than ARCHIVE_OK, warnings included, abandons the package.
    if (status == ARCHIVE_EOF) return {};
    if (status != ARCHIVE_OK) {
      return base::fail("the update package is not a readable archive: " +
                        archive_text(lib, reader.get()));
    }
    // Counts before comparing, so with a limit of 2 the third header is refused before it is
    // written. Folders count as well as files.
    if (++entries > limits.max_entries) {
      return base::fail(
          fmt::format("the update package holds more than {} entries", limits.max_entries));
    }
    // The declared size is checked before anything of the entry is written.
    if (const la_int64_t declared = lib.entry_size(entry);
        declared > 0 && static_cast<std::uint64_t>(declared) > limits.max_bytes - unpacked) {
      return too_large();
    }
    const char* raw_path = lib.entry_pathname(entry);
    // Copied because the raw pointer belongs to the entry, whose pathname is replaced further
    // down, while the error messages still need the name from the archive.
    std::string path = raw_path != nullptr ? raw_path : "";
    const mode_t type = lib.entry_filetype(entry);
    if (!safe_entry_path(path)) {
      return base::fail(fmt::format("the update package holds an unsafe path: {}", path));
    }
    // The hard link test stands apart because a tar hard link can be reported with the type of a
    // regular file.
    if ((type != AE_IFREG && type != AE_IFDIR) || lib.entry_hardlink(entry) != nullptr) {
      return base::fail(fmt::format("the update package holds a link or special file: {}", path));
    }
    const std::string target = (into / path).string();
    // The disk writer creates whatever path the entry carries, so the entry is redirected into the
    // staging folder before its header is written.
    lib.entry_set_pathname(entry, target.c_str());
    if (lib.write_header(writer.get(), entry) != ARCHIVE_OK) {
      return base::fail(
          fmt::format("failed to unpack {}: {}", path, archive_text(lib, writer.get())));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Offsets count from the start of the entry, so they are added to the total from before it.
    // With a limit of 100 and 40 already used, a block of 10 at offset 50 ends at 60 and just
    // fits; at offset 51 it is refused.
    const std::uint64_t before = unpacked;
    while ((status = lib.read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      // A negative offset is raised to 0 first, since the cast would turn it into a huge number.
      const std::uint64_t end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
      if (end > limits.max_bytes - before) return too_large();
      unpacked = std::max(unpacked, before + end);
      if (lib.write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
        return base::fail(
            fmt::format("failed to unpack {}: {}", path, archive_text(lib, writer.get())));
      }
    }
    // The loop also ends on a damaged or truncated entry; only ARCHIVE_EOF means that its data was
    // complete.
    if (status != ARCHIVE_EOF) {
      return base::fail("the update package is not a readable archive: " +
                        archive_text(lib, reader.get()));
    }
    // Completes the file on disk, so an error that shows up only at this point still fails the
    // update.
    if (lib.write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return base::fail(
          fmt::format("failed to unpack {}: {}", path, archive_text(lib, writer.get())));
    }
  }
}

// Puts `fresh` in the place of `installed` in one step: the two folders trade places, so the
// installed bundle is at every moment either the old one or the new one.
UpdaterResult<void> swap_in(const fs::path& fresh, const fs::path& installed) {
  // The exchange needs both paths to exist on one filesystem. Afterwards the old bundle lies at
  // `fresh`, where install deletes it along with the staging folder.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  // ENOENT covers the case where no bundle is installed yet, so there is nothing to trade with.
  // RENAME_NOREPLACE then moves the new one in, but fails rather than overwrite something that has
  // appeared there meanwhile.
  if (errno == ENOENT &&
      ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  return base::fail(base::Error::from_errno(
                        errno, "failed to replace " + base::sandbox::mac_path(installed).string())
                        .message);
}

// Collects the package, at most `cap` bytes and never more than the server announced: an
// announced length beyond the cap is refused before the body, and a body that outgrows
// either bound is cut off.
class BodyCollector final : public fetch::ResponseHandler {
 public:
  // Keeps a reference to the callback, which must outlive the collector.
  BodyCollector(const ChunkCallback& on_chunk, std::uint64_t cap)
      : m_on_chunk(on_chunk), m_cap(cap) {}

  fetch::Flow on_head(const fetch::ResponseHead& head) override {
    // Stored before any decision to stop, so that download can name the HTTP status. The body of
    // an error answer is never collected.
    m_status = head.status;
    if (!is_success(head.status)) return fetch::Flow::kStop;
    m_total = head.content_length();
    if (m_total && *m_total > m_cap) {
      m_too_large = fmt::format("the update package is too large: {} bytes announced, at most {}",
                                *m_total, m_cap);
      return fetch::Flow::kStop;
    }
    return fetch::Flow::kContinue;
  }
  fetch::Flow on_body(std::string_view chunk) override {
    // m_body never exceeds this bound, so the subtraction cannot wrap. With 1000 bytes announced
    // and 900 held, a chunk of 100 is taken and one of 101 stops the transfer without being
    // appended.
    const std::uint64_t bound = m_total.value_or(m_cap);
    if (chunk.size() > bound - m_body.size()) {
      m_too_large = fmt::format("the update package is larger than {} bytes", bound);
      return fetch::Flow::kStop;
    }
    m_body.append(chunk);
    // Reports the size of this chunk, not the running sum; the total is empty when the server
    // announced no length.
    if (m_on_chunk) m_on_chunk(chunk.size(), m_total);
    return fetch::Flow::kContinue;
  }

  int status() const { return m_status; }
  // Set when the package passed its bound.
  const std::optional<std::string>& too_large() const { return m_too_large; }
  // Callable only on an rvalue, because it moves the package out and leaves the collector spent.
  std::string take() && { return std::move(m_body); }

 private:
  const ChunkCallback& m_on_chunk;
  const std::uint64_t m_cap;
  int m_status = 0;
  std::optional<std::uint64_t> m_total;
  std::optional<std::string> m_too_large;
  std::string m_body;
};

}  // namespace

// Returns nullopt when either text is not a version, which callers must keep apart from "equal".
// Build parts do not count, so "1.0.0+a" equals "1.0.0+b".
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  // Compares numbers rather than text, so 1.10.0 is newer than 1.9.3.
  if (auto c =
          std::tie(va->major, va->minor, va->patch) <=> std::tie(vb->major, vb->minor, vb->patch);
      c != 0) {
    return c;
  }
  // A pre-release sorts before its release.
  if (va->pre.empty() != vb->pre.empty()) {
    return va->pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // The first differing identifier decides. If one list is a prefix of the other, the longer one
  // is newer: "1.0.0-beta" comes before "1.0.0-beta.1".
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    if (auto c = compare_identifier(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  return va->pre.size() <=> vb->pre.size();
}

// Reads either a manifest with a "platforms" table or a flat one that carries the address and
// signature at the top level.
UpdaterResult<Update> parse_manifest(std::string_view text, std::string_view target) {
  auto parsed = base::parse_json(text);
  if (!parsed)
    return base::fail("the update manifest is not valid JSON: " + parsed.error().message);
  const base::json& manifest = *parsed;
  if (!manifest.is_object()) return base::fail(std::string("the update manifest is not an object"));
  // A missing key and a value that is not a string look the same to the callers: fatal for the
  // version, address and signature, and simply absent for the notes and date.
  auto text_of = [](const base::json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Update update;
  auto version = text_of(manifest, "version");
  if (!version || !parse_version(*version)) {
    return base::fail(std::string("the update manifest has no valid version"));
  }
  update.version = *version;
  // The leading letter is dropped so that the version is passed on in one form, whichever way the
  // manifest writes it.
  if (!update.version.empty() && (update.version[0] == 'v' || update.version[0] == 'V')) {
    update.version.erase(0, 1);
  }
  update.notes = text_of(manifest, "notes");
  update.pub_date = text_of(manifest, "pub_date");
  // Points at the object holding the address and signature. Once a "platforms" object exists, a
  // target missing from it is an error; the top level is not used as a fallback.
  const base::json* package = &manifest;
  if (auto platforms = manifest.find("platforms");
      platforms != manifest.end() && platforms->is_object()) {
    auto entry = platforms->find(std::string(target));
    if (entry == platforms->end() || !entry->is_object()) {
      return base::fail(fmt::format("the update manifest has no package for {}", target));
    }
    package = &*entry;
  }
  auto url = text_of(*package, "url");
  auto signature = text_of(*package, "signature");
  if (!url || !signature) {
    return base::fail(fmt::format("the update manifest has no package for {}", target));
  }
  // The comparison is case-sensitive, so the scheme must be written in lower case.
  if (!url->starts_with(kHttps)) {
    return base::fail(std::string("the update package address is not an HTTPS address"));
  }
  update.url = std::move(*url);
  update.signature = std::move(*signature);
  return update;
}

// Starts from the build's values and lets the settings file replace the endpoint and the key
// independently. A file that is missing, unreadable or not a JSON object leaves the build's values
// as they are.
Config configured(std::string current_version) {
  Config config{.endpoint = ZORV_UPDATE_ENDPOINT,
                .public_key = ZORV_UPDATE_PUBKEY,
                .current_version = std::move(current_version)};
  auto text = base::read_file(base::sandbox::system_path(kStandInSettingsPath));
  if (!text) return config;
  auto value = base::parse_json(*text);
  if (!value || !value->is_object()) return config;
  if (auto it = value->find("endpoint"); it != value->end() && it->is_string()) {
    config.endpoint = it->get<std::string>();
  }
  if (auto it = value->find("public_key"); it != value->end() && it->is_string()) {
    config.public_key = it->get<std::string>();
  }
  return config;
}

UpdaterResult<std::unique_ptr<Updater>> SandboxUpdater::create(Config config,
                                                               fetch::Client client) {
  if (config.endpoint.empty()) return base::fail(fmt::format(kNotConfiguredText, kNoEndpointPart));
  if (!config.endpoint.starts_with(kHttps)) {
    return base::fail(std::string("the update endpoint is not an HTTPS address"));
  }
  if (config.public_key.empty()) {
    return base::fail(fmt::format(kNotConfiguredText, kNoPublicKeyPart));
  }
  // Parsed only for its error, so a malformed key fails here rather than after a whole download.
  // verify parses the configured text again.
  TRY_VOID(minisign::parse_public_key(config.public_key));
  return std::unique_ptr<Updater>(new SandboxUpdater(std::move(config), std::move(client)));
}

// An empty optional means that there is nothing newer, while an error means that the question
// could not be answered.
UpdaterResult<std::optional<Update>> SandboxUpdater::check() {
  fetch::Request request;
  request.url = m_config.endpoint;
  request.headers.emplace_back("Accept", "application/json");
  request.timeout = kManifestTimeout;
  auto response = m_client.send(request, kMaxManifestBytes);
  if (!response)
    return base::fail(http_failure("failed to fetch the update manifest", response.error()));
  if (!is_success(response->status())) {
    return base::fail(
        fmt::format("the update server answered HTTP {}", fetch::status_text(response->status())));
  }
  // The head can arrive intact and the transfer still break off, so this is tested before the body
  // is parsed.
  if (response->body_error) {
    return base::fail(http_failure("failed to fetch the update manifest", *response->body_error));
  }
  Update update = TRY(parse_manifest(response->body, m_config.target));
  auto order = compare_versions(update.version, m_config.current_version);
  // parse_manifest has already validated the offered version, so only the configured running
  // version can cause this.
  if (!order) return base::fail(std::string("the running version cannot be compared"));
  // An equal or older version is not offered, so a manifest that goes back a release causes no
  // downgrade.
  if (*order != std::strong_ordering::greater) return std::optional<Update>();
  return std::optional<Update>(std::move(update));
}

UpdaterResult<std::string> SandboxUpdater::download(const Update& update,
                                                    const ChunkCallback& on_chunk,
                                                    std::stop_token stop) {
  fetch::Request request;
  request.url = update.url;
  request.headers.emplace_back("Accept", "application/octet-stream");
  request.timeout = kDownloadTimeout;
  BodyCollector collector(on_chunk, m_config.max_package_bytes);
  auto exchange = m_client.stream(request, collector, stop);
  if (!exchange) return base::fail(http_failure("failed to download the update", exchange.error()));
  // The order of these tests picks the message: the HTTP status first, then the collector's own
  // size text, and only then the transfer error. The status is still 0, and so a failure, if no
  // head was delivered.
  if (!is_success(collector.status())) {
    return base::fail(fmt::format("the update download answered HTTP {}",
                                  fetch::status_text(collector.status())));
  }
  if (collector.too_large()) return base::fail(*collector.too_large());
  if (exchange->body_error) {
    return base::fail(http_failure("failed to download the update", *exchange->body_error));
  }
  return std::move(collector).take();
}

UpdaterResult<void> SandboxUpdater::verify(const Update& update, std::string_view package) {
  minisign::PublicKey key = TRY(minisign::parse_public_key(m_config.public_key));
  // The manifest wraps the whole signature file in Base64; this removes that layer, and
  // minisign::verify receives the file's text.
  auto signature = base::base64_decode(update.signature);
  if (!signature) return base::fail(std::string("the update signature is not valid Base64"));
  return minisign::verify(key, *signature, package);
}

UpdaterResult<void> SandboxUpdater::install(const Update&, std::string_view package) {
  const fs::path installed = base::sandbox::system_path(m_config.bundle);
  // Staging sits beside the bundle because a rename cannot cross filesystems. Eight random bytes
  // add 16 hex digits to the name, keeping it apart from the folders of other attempts.
  const fs::path staging =
      installed.parent_path() / fmt::format(".{}.update-{}", installed.filename().string(),
                                            base::hex_lower(base::random_bytes(8)));
  if (auto made = base::create_dir_with_mode(staging, 0700); !made) {
    return base::fail("failed to prepare the update: " + made.error().message);
  }
  // The lambda gathers every early return into one result, so the staging folder is removed on
  // success and failure alike.
  auto result = [&]() -> UpdaterResult<void> {
    TRY_VOID(extract(package, staging, m_config.unpack_limits));
    const fs::path fresh = staging / installed.filename();
    std::error_code ec;
    // The package must hold a top-level folder named exactly like the installed bundle.
    // symlink_status does not follow links, so a link in that place would not count, and a missing
    // path gives false instead of throwing.
    if (!fs::is_directory(fs::symlink_status(fresh, ec))) {
      return base::fail(
          fmt::format("the update package holds no {} folder", installed.filename().string()));
    }
    return swap_in(fresh, installed);
  }();
  std::error_code ec;
  // After a swap this deletes the previous bundle. Its error is dropped because leftovers do not
  // change whether the update was installed.
  fs::remove_all(staging, ec);
  return result;
}

}  // namespace zorv_cli_lib::updater
