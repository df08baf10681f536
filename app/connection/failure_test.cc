/*
 * Checks the fixed failure texts through their public functions, with exact strings for chosen
 * kinds and a sweep over the whole tunnel error enum. The sweep ties the text table to the code
 * list, which are kept separately. The secret generator is tested for its format and for repeats.
 */
#include "app/connection/failure.h"

#include <gtest/gtest.h>

#include <set>

#include "tun/identity.h"

namespace zorv_cli_lib::connection {
namespace {

using zorv_tun::backend::TunErrorCode;

TEST(CodeStatic, KeepsOwnCodesAndMapsUnknownToTunError) {
  for (const char* code :
       {"BUSY", "NODE_UNREACHABLE", "UNSUPPORTED", "NO_NODES", "INTERNAL", "CONFIG_INVALID"}) {
    EXPECT_EQ(code_static(code), code) << code;
  }
  // "busy" shows that case matters. The empty string would match if the code list had an unfilled
  // slot, since such a slot holds an empty view.
  for (const char* code : {"busy", "SOMETHING_ELSE", "", "NOT_FOUND"}) {
    EXPECT_EQ(code_static(code), "TUN_ERROR") << code;
  }
}

TEST(TunErrorTexts, MapsEveryKind) {
  EXPECT_EQ(tun_code(TunErrorCode::kBadRequest), "BAD_REQUEST");
  EXPECT_EQ(tun_code(TunErrorCode::kHelperUnavailable), "HELPER_UNAVAILABLE");
  EXPECT_EQ(tun_code(TunErrorCode::kInternal), "TUN_ERROR");
  EXPECT_EQ(tun_code(TunErrorCode::kTimeout), "TUN_ERROR");
  EXPECT_EQ(user_reason(TunErrorCode::kTimeout), "后台助手没有在限定时间内回复。");
  EXPECT_EQ(hint_for(TunErrorCode::kTunDenied),
            "到「系统设置 → 通用 → 登录项」里允许本应用的后台项，然后再连一次。");
  EXPECT_EQ(hint_for(TunErrorCode::kCancelled), "这次连接已经结束了；要连的话再点一次。");
  // kCancelled serves as the last enumerator, so a kind added after it is not covered until this
  // bound moves.
  for (int i = 0; i <= static_cast<int>(TunErrorCode::kCancelled); ++i) {
    auto kind = static_cast<TunErrorCode>(i);
    EXPECT_FALSE(user_reason(kind).empty()) << i;
    // Codes pass through code_static when a failure is recorded, so one missing from its list
    // would be turned into "TUN_ERROR".
    EXPECT_EQ(code_static(tun_code(kind)), tun_code(kind)) << i;
  }
}

TEST(RefreshTexts, ByKind) {
  auto admin = refresh_texts("helper_admin_cancelled");
  EXPECT_EQ(admin.code, "HELPER_MISSING");
  EXPECT_EQ(admin.message_override, "这次没有授权换新后台组件。");
  auto lease = refresh_texts("helper_lease_unavailable");
  EXPECT_EQ(lease.code, "HELPER_MISSING");
  EXPECT_EQ(lease.reason, "后台组件需要先换新。");
  EXPECT_TRUE(lease.message_override.empty());
  EXPECT_EQ(refresh_texts("helper_start_failed").code, "HELPER_INSTALL_FAILED");
  EXPECT_EQ(refresh_texts("tun_denied").code, "TUN_DENIED");
  EXPECT_EQ(refresh_texts("TUN_DENIED").code, "HELPER_MISSING");  // exact comparison
}

TEST(RandomSecret, ThirtyTwoLowerHexDigitsEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string secret = random_secret();
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    seen.insert(secret);
  }
  // With 16^32 possible values, a chance repeat in 20 draws is not a practical concern; a smaller
  // set means the generator repeats itself.
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace zorv_cli_lib::connection
