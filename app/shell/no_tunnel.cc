/*
 * Answers tunnel requests with one fixed refusal, built by no_helper_error from the message the
 * header shares with the connect refusal. Nothing here contacts a helper or changes the system.
 */
#include "app/shell/no_tunnel.h"

namespace zorv_cli_lib::no_tunnel {

using zorv_tun::backend::TunError;
using zorv_tun::backend::TunErrorCode;

TunError no_helper_error() {
  return TunError::make(TunErrorCode::kHelperUnavailable, std::string(kNoHelperMessage));
}

zorv_tun::backend::TunResult<zorv_tun::privilege::HelperStatus>
NoTunnelBackend::ensure_available() {
  return base::fail(no_helper_error());
}

zorv_tun::session::LaunchSlot NoTunnelSession::begin_launch(std::string_view) {
  // Pre-increment makes the first slot carry generation 1, and the atomic counter gives concurrent
  // launches different numbers. The slot keeps a pointer to this session.
  return zorv_tun::session::LaunchSlot(this, ++m_generation);
}

zorv_tun::backend::TunResult<zorv_tun::session::Started> NoTunnelSession::launch_registered(
    zorv_tun::session::LaunchSlot&, std::string, zorv_tun::session::TunLaunchMeta) {
  return base::fail(no_helper_error());
}

zorv_tun::backend::TunResult<void> NoTunnelSession::stop_with_deadline(std::chrono::milliseconds) {
  return base::fail(no_helper_error());
}

zorv_tun::backend::TunResult<void> NoTunnelSession::restore_dns() {
  return base::fail(no_helper_error());
}

zorv_tun::backend::TunResult<void> NoTunnelSession::flush_dns() {
  return base::fail(no_helper_error());
}

// Returning a value is the refusal; the kind travels beside the text as a fixed identifier.
std::optional<zorv_tun::updater::RefreshRefusal> NoHelperRefresh::ensure_current_for_connect() {
  return zorv_tun::updater::RefreshRefusal{std::string(kNoHelperMessage),
                                           std::string(kNoHelperKind)};
}

}  // namespace zorv_cli_lib::no_tunnel
