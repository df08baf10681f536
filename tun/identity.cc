/*
 * Holds one process-wide record behind a mutex for writers and an atomic flag for readers. install
 * fills the slot and raises the flag last, so a reader that sees the flag set can read the record
 * without the lock. The record is not written again after that, which keeps the returned
 * references valid and their contents stable.
 */
#include "tun/identity.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zorv_tun::identity {
namespace {

constexpr std::string_view kNotInstalled =
    "zorv-tun: Identity 尚未注入。每个二进制都必须在任何 TUN/身份访问之前调用 "
    "zorv_tun::install(...)（主客户端：zorv_lib::run()；helper：run() 首句；service：main() "
    "首句）。";

std::mutex g_mutex;
std::optional<Identity> g_installed;
std::atomic<bool> g_ready{false};

const Identity& installed_or_die() {
  if (!g_ready.load()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kNotInstalled.size()), kNotInstalled.data());
    std::abort();
  }
  return *g_installed;
}

}  // namespace

base::Result<void, AlreadyInstalled> install(const Identity& identity) {
  std::lock_guard lock(g_mutex);
  if (g_installed) return base::fail(AlreadyInstalled{});
  // Copies the views, not the text behind them, so that text must outlive every later read.
  g_installed = identity;
  g_ready.store(true);
  return {};
}

std::optional<Identity> try_identity() {
  if (!g_ready.load()) return std::nullopt;
  return *g_installed;
}

std::string_view app_display_name() { return installed_or_die().app_display_name; }
std::string_view team_id() { return installed_or_die().team_id; }
std::string_view helper_binary_name() { return installed_or_die().helper_binary_name; }
std::string_view dns_forwarder_ip() { return installed_or_die().dns_forwarder_ip; }
const Identity& installed() { return installed_or_die(); }

}  // namespace zorv_tun::identity
