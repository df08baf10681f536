// Drives the real `zorv-cli --headless` from the sandbox's bundle mimic as a child process:
// JSON lines in through a pipe, every output line collected by a reader thread, standard
// error into a file. Waits are deadline loops on what arrived. One test thread uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "sim/testing/network_services.h"
#include "sim/testing/sandbox.h"

namespace zorv_e2e {

// Generous: the program and the stub core run under sanitizers on a busy machine.
inline constexpr std::chrono::seconds kDeadline{120};

class HeadlessApp {
 public:
  // Starts the program with the test process's environment (sandbox root and HOME), as the
  // sandbox's user (an ordinary user when the test runs as root), as a person runs it.
  // kNew starts it as launchd starts an application: leading a session and process group.
  explicit HeadlessApp(const zorv_sim::testing::SandboxEnv& sandbox,
                       std::vector<std::string> extra_args = {},
                       base::Session session = base::Session::kInherit);
  ~HeadlessApp();

  void send(const base::ordered_json& message);
  // Sends `text` and a line break as they are.
  void send_raw(std::string_view text);
  // Sends {"id":N,"invoke":command,"args":args} and waits for the line with that id.
  base::ordered_json invoke(std::string_view command,
                            base::ordered_json args = base::ordered_json::object());
  // Waits for a line that `match` accepts, among the lines from index `from` on; its index.
  std::optional<std::size_t> wait_for(const std::function<bool(const base::ordered_json&)>& match,
                                      std::size_t from = 0);
  std::optional<std::size_t> wait_for_line(const base::ordered_json& exact, std::size_t from = 0);
  // Closes standard input (an exit request) and waits for the exit status.
  base::ExitStatus finish();

  // The program's process id, for signals.
  pid_t pid() const { return m_child ? m_child->pid() : -1; }
  std::vector<base::ordered_json> lines();
  // Output that was not one JSON object per line.
  std::vector<std::string> stray_output();
  std::string stderr_text();
  std::vector<base::ordered_json> events(std::string_view name);

 private:
  void read_output();

  std::filesystem::path m_stderr_path;
  std::optional<base::Child> m_child;
  base::UniqueFd m_in;
  base::UniqueFd m_out;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<base::ordered_json> m_lines;
  std::vector<std::string> m_stray;
  bool m_closed = false;
  int m_next_id = 1;
};

// A loopback port that accepts connections (the kernel completes them from the backlog), so
// that the nodes of a test profile are reachable.
class ReachableNode {
 public:
  ReachableNode();
  ~ReachableNode();
  ReachableNode(const ReachableNode&) = delete;
  ReachableNode& operator=(const ReachableNode&) = delete;
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// Imports a file profile with the reachable nodes "node-1" and "node-2" behind the selector
// "proxy" and switches it to system-proxy mode (the sandbox has no helper for the tunnel).
// Its id, or empty after a failure that the test has been told of.
std::string import_proxy_profile(HeadlessApp& app, const zorv_sim::testing::SandboxEnv& sandbox,
                                 const ReachableNode& node);

// The networksetup stand-in's services (sim/testing/network_services.h), by their old names.
using zorv_sim::testing::off;
using zorv_sim::testing::proxy;
using zorv_sim::testing::users_services;

// The real user id of a running process, from /proc.
std::optional<uid_t> process_uid(pid_t pid);

// Waits, with the generous deadline, until `done` holds; whether it did.
bool wait_until(const std::function<bool()>& done);

}  // namespace zorv_e2e
