#include "helper/identity_install.h"

#include <mutex>

#include "tun/identity.h"
#include "zorv/build_identity.h"

namespace zorv_cli_helper::tun_identity {

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The record may already be installed by other code of this process; that one stays.
    (void)zorv_tun::identity::install(zorv_tun::identity::Identity{
        .app_bundle_id = "org.zorv.client",
        .team_id = ZORV_BUILD_TEAM_ID,
        .helper_binary_name = "zorv-cli-helper",
        .helper_version = "1.0.7",
        .app_display_name = "zorv-cli",
        .data_dir_name = ".zorv-cli",
        .dns_forwarder_ip = "127.0.0.2",
        .windows_pipe_name = "\\\\.\\pipe\\zorv-cli-helper",
        .windows_service_name = "ZorvCliService",
        .windows_service_display_name = "zorv-cli Privileged Service",
        .windows_app_name = "zorv-cli",
        .mach_service_name = "com.zorv.cli.helper",
        .launchd_plist_name = "com.zorv.cli.helper.plist",
        .support_dir = "/Library/Application Support/zorv-cli",
        .tun_address = "172.20.0.1/30",
        .extra_address_range = "198.20.0.1/16",
        .tun_interface_name = "zorv-cli-tun",
        .runtime_sha256 = ZORV_BUILD_RUNTIME_SHA256,
        .rules_archive_sha256 = ZORV_BUILD_RULES_ARCHIVE_SHA256,
    });
  });
}

}  // namespace zorv_cli_helper::tun_identity
