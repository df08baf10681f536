/*
 * Ties a launch attempt to the lifetime of its slot: dropping an uncommitted one hands its
 * generation back to the session.
 */
#include "tun/session.h"

#include <utility>

namespace zorv_tun::session {

// The source is left without a session, so its destructor releases nothing and its cancelled()
// returns true.
LaunchSlot::LaunchSlot(LaunchSlot&& other) noexcept
    : m_session(std::exchange(other.m_session, nullptr)),
      m_generation(other.m_generation),
      m_committed(other.m_committed) {}

bool LaunchSlot::cancelled() const {
  return m_session == nullptr || !m_session->launch_in_progress(m_generation);
}

LaunchSlot::~LaunchSlot() {
  if (m_session != nullptr && !m_committed) m_session->release_launch(m_generation);
}

privilege::HelperStatus TunSession::helper_status() {
  auto status = backend()->availability();
  return status ? *status : privilege::HelperStatus::unsupported;
}

}  // namespace zorv_tun::session
