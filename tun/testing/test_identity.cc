#include "tun/testing/test_identity.h"

#include "tun/identity.h"

namespace zorv_tun::testing {

void install_test_identity() {
  static const identity::Identity kIdentity{
      .app_bundle_id = "org.zorv.client",
      .team_id = "ABCDE12345",
      .helper_binary_name = "zorv-cli-helper",
      .helper_version = "1.0.7",
      .app_display_name = "zorv-cli",
      .data_dir_name = ".zorv-cli",
      .dns_forwarder_ip = "127.0.0.2",
      .mach_service_name = "com.zorv.cli.helper",
      .launchd_plist_name = "com.zorv.cli.helper.plist",
      .support_dir = "/Library/Application Support/zorv-cli",
      .tun_address = "172.20.0.1/30",
      .extra_address_range = "198.20.0.1/16",
      .tun_interface_name = "zorv-cli-tun",
      .runtime_sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      .rules_archive_sha256 = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",
  };
  (void)identity::install(kIdentity);
}

}  // namespace zorv_tun::testing
