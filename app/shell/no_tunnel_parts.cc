// The tunnel client of a build without the helper's XPC client. The file that brings the
// real client defines the same two functions and takes this file's place.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/shell/no_tunnel.h"
#include "app/shell/tunnel_parts.h"
#include "tun/identity.h"
#include "bundled_core_digest.h"

namespace zorv_cli_lib {

TunnelParts make_tunnel_parts(const std::filesystem::path&, base::Runtime&) {
  return TunnelParts{std::make_shared<no_tunnel::NoTunnelSession>(),
                     std::make_shared<no_tunnel::NoHelperRefresh>(),
                     {}};
}

namespace tun_identity {

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The signing team and the shipped digests are build values that arrive with the
    // helper's client; without it nothing compares against them.
    zorv_tun::identity::Identity identity{
        .app_bundle_id = "org.zorv.client",
        .team_id = "",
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
        .runtime_sha256 = kBundledCoreSha256,
        .rules_archive_sha256 = "",
    };
    if (!zorv_tun::identity::install(identity)) {
      std::fputs("zorv-tun: 身份只能注入一次\n", stderr);
      std::abort();
    }
  });
}

}  // namespace tun_identity

}  // namespace zorv_cli_lib
