// The product's identity record: names and the expected digests of what the application
// bundle ships. Installed once per process, first thing at start-up, into a set-once slot;
// read from any thread afterwards.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"

namespace zorv_tun::identity {

struct Identity {
  std::string_view app_bundle_id;
  std::string_view team_id;
  std::string_view helper_binary_name;
  std::string_view helper_version;
  std::string_view app_display_name;
  std::string_view data_dir_name;
  std::string_view dns_forwarder_ip;
  std::string_view windows_pipe_name;
  std::string_view windows_service_name;
  std::string_view windows_service_display_name;
  std::string_view windows_app_name;
  std::string_view mach_service_name;
  std::string_view launchd_plist_name;
  std::string_view support_dir;
  std::string_view tun_address;
  std::string_view extra_address_range;
  std::string_view tun_interface_name;
  std::string_view runtime_sha256;
  std::string_view rules_archive_sha256;
  // Carried for other platforms' programs; nothing in this system reads them.
  std::string_view reserved_text;
  std::optional<std::string_view> reserved_optional_1;
  std::optional<std::string_view> reserved_optional_2;
  std::optional<std::string_view> reserved_optional_3;
};

// The error of a second install; its debug text is "AlreadyInstalled".
struct AlreadyInstalled {
  static constexpr std::string_view kDebugText = "AlreadyInstalled";
};

// Stores the record; every call after the first fails and leaves the first record in place.
base::Result<void, AlreadyInstalled> install(const Identity& identity);

// The installed record, or nothing before install.
std::optional<Identity> try_identity();

// Fields of the installed record. Reading one before install is a programming error and
// stops the process.
std::string_view app_display_name();
std::string_view team_id();
// The helper's own two: the prefix of its standard-error lines and the DNS forwarder's
// loopback address.
std::string_view helper_binary_name();
std::string_view dns_forwarder_ip();
// Every other field, for readers in the TUN client and the helper: the installed record, or
// the process stops as for the accessors above.
const Identity& installed();

}  // namespace zorv_tun::identity
