#include <gtest/gtest.h>

#include "tun/backend.h"
#include "tun/testing/fake_tun.h"

namespace zorv_tun {
namespace {

using backend::TunErrorCode;

TEST(TunErrorCode, WireNamesAndTheHelperSubset) {
  EXPECT_EQ(backend::wire_name(TunErrorCode::kBadRequest), "bad_request");
  EXPECT_EQ(backend::wire_name(TunErrorCode::kCancelled), "cancelled");
  EXPECT_EQ(backend::wire_name(TunErrorCode::kHelperUnavailable), "helper_unavailable");
  EXPECT_EQ(backend::from_wire("internal"), TunErrorCode::kInternal);
  EXPECT_EQ(backend::from_wire("tun_start_failed"), TunErrorCode::kTunStartFailed);
  for (const char* text : {"timeout", "tun_denied", "precondition_failed", "unknown", "Internal"}) {
    EXPECT_EQ(backend::from_wire(text), std::nullopt) << text;
  }
}

TEST(LaunchSlot, DroppedUncommittedClearsOnlyItsOwnGeneration) {
  testing::FakeTunSession session("/nonexistent", "/tmp");
  {
    auto first = session.begin_launch("a");
    EXPECT_TRUE(session.is_launching());
  }
  EXPECT_FALSE(session.is_launching());
  auto older = std::make_unique<session::LaunchSlot>(session.begin_launch("a"));
  auto newer = session.begin_launch("b");
  older.reset();  // superseded: must not clear the newer launch
  EXPECT_TRUE(session.is_launching());
}

}  // namespace
}  // namespace zorv_tun
