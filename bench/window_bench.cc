// The real window under a virtual display: the time from the program's start to the first
// command the page got answered (its profile list is on screen), and the memory (PSS) of all
// the application's processes (the program and its web processes) once idle with the window
// shown. Runs in a fresh sandbox; prints figures.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/testing/sandbox.h"
#include "tests/e2e/testing/desktop.h"

namespace {

std::map<int, int> parents() {
  std::map<int, int> parent_of;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    parent_of[std::stoi(name)] = ppid;
  }
  return parent_of;
}

long pss_kib(int pid) {
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string key;
  long value;
  std::string unit;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> value >> unit;
      return value;
    }
    std::getline(rollup, unit);
  }
  return 0;
}

}  // namespace

int main() {
  if (auto missing = zorv_e2e::missing_display_stack()) {
    std::printf("window bench: skipped, %s\n", missing->c_str());
    return 0;
  }
  zorv_sim::testing::SandboxEnv sandbox;
  auto display = zorv_e2e::VirtualDisplay::start();
  if (!display) {
    std::fprintf(stderr, "window bench: %s\n", display.error().message.c_str());
    return 1;
  }
  std::vector<std::string> env = base::current_environment();
  base::set_env_entry(env, "ZORV_SANDBOX_ROOT", sandbox.root().string());
  base::set_env_entry(env, "HOME", sandbox.home().string());
  base::set_env_entry(env, "DISPLAY", display->name());
  base::remove_env_entry(env, "DBUS_SESSION_BUS_ADDRESS");

  const auto started = std::chrono::steady_clock::now();
  auto driver = zorv_e2e::WebDriver::start(
      sandbox.root() / "Applications/zorv-cli.app/Contents/MacOS/zorv-cli", {"--automation"}, env);
  if (!driver) {
    std::fprintf(stderr, "window bench: %s\n", driver.error().message.c_str());
    return 1;
  }
  // The empty page appears only after "profiles_list" and "profiles_active" were answered.
  auto page = driver->wait_until("return !!document.querySelector('.block.empty');",
                                 "the first answered command");
  const auto answered = std::chrono::steady_clock::now();
  if (!page) {
    std::fprintf(stderr, "window bench: %s\n", page.error().message.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));

  // Every process below the driver is the application's: the program and its web processes.
  const auto parent_of = parents();
  long total = 0;
  int count = 0;
  for (const auto& [pid, ppid] : parent_of) {
    for (int up = ppid; up > 1; up = parent_of.count(up) ? parent_of.at(up) : 0) {
      if (up == driver->driver_pid()) {
        total += pss_kib(pid);
        ++count;
        break;
      }
    }
  }
  std::printf(
      "window: start to first answered command  %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(answered - started).count()));
  std::printf("window: PSS of %d processes, idle with the window shown  %.1f MiB\n", count,
              static_cast<double>(total) / 1024.0);
  return 0;
}
