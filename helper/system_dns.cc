/*
 * Passes the Supervisor's DNS operations on to the helper's DNS functions and translates where the
 * two sides differ: signed against unsigned interface indexes, a hijack result against DnsState,
 * string views against strings. The class has no fields, so two instances would act on the same
 * underlying state.
 */
#include "helper/system_dns.h"

#include "helper/dns/forwarder.h"
#include "helper/dns/restore.h"
#include "helper/dns/takeover.h"

namespace zorv_tun::helper::macos {

namespace {

// No index and a negative one both become "none". Without the check, -1 would be converted to the
// largest unsigned value and pass for a real interface index.
std::optional<unsigned> to_unsigned(std::optional<int> index) {
  if (!index || *index < 0) return std::nullopt;
  return static_cast<unsigned>(*index);
}

class SystemDns final : public DnsOps {
 public:
  std::optional<int> tun_index(const base::json& config) override {
    auto index = dns_forwarder::tun_index(config);
    if (!index) return std::nullopt;
    return static_cast<int>(*index);
  }
  TextResult<void> forwarder_start(std::optional<int> utun) override {
    return dns_forwarder::start(to_unsigned(utun));
  }
  void forwarder_stop() override { dns_forwarder::stop(); }
  bool forwarder_is_running() override { return dns_forwarder::is_running(); }
  void forwarder_set_utun(std::optional<int> utun) override {
    dns_forwarder::set_utun(to_unsigned(utun));
  }
  std::string forwarder_listen_addr() override { return dns_forwarder::listen_addr(); }
  DnsState activate_with_targets(const std::vector<std::string>& targets) override {
    const dns::DnsHijack hijack = dns::activate_with_targets(targets);
    return DnsState{hijack.applied, hijack.reason};
  }
  TextResult<bool> target_still_applied(const std::string& target) override {
    return dns::target_still_applied(target);
  }
  std::vector<std::string> restore(SteadyDeadline deadline) override {
    // Without a deadline the restore runs without a time limit; either way the caller gets the
    // result as text lines.
    return (deadline ? dns::restore_within(*deadline) : dns::restore()).lines();
  }
  TextResult<void> restore_or_clear(std::optional<std::string> peer,
                                    const std::function<void(std::string)>& log) override {
    // The lambda holds `log` by reference and is meant only for the duration of this call. It
    // copies the line, because `log` takes a string of its own.
    return dns::restore_or_clear(peer, [&log](std::string_view line) { log(std::string(line)); });
  }
  TextResult<bool> ensure_no_dangling_loopback_within(SteadyDeadline deadline) override {
    return dns::ensure_no_dangling_loopback_within(deadline);
  }
  TextResult<void> flush_system_dns_within(SteadyDeadline deadline) override {
    // The qualification is needed: the bare name would find this member function and call it again
    // without end.
    return macos::flush_system_dns_within(deadline);
  }
  std::optional<std::string> legacy_peer_from_config(const std::filesystem::path& path) override {
    return dns::legacy_peer_from_config(path);
  }
  void restore_at_exit() override { restore_dns_at_exit(); }
};

}  // namespace

std::shared_ptr<DnsOps> system_dns() { return std::make_shared<SystemDns>(); }

}  // namespace zorv_tun::helper::macos
