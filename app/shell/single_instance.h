// One running application per data folder. The first process holds an exclusive lock and
// listens on a private Unix socket beside it; a later launch finds the lock held, hands its
// arguments and working folder to the first over the socket and then exits. Only a peer of
// the same user is heard, and a launch is handed only to a listener of the same user. The
// lock and socket live in the user's private temporary folder (base::sandbox::user_temp_dir,
// used only when it is the user's own and closed to others), named by a digest of the data
// folder so that the path stays short; the lock is opened without following a link and used
// only when it is the user's own file. Thread-safe; the listener runs on a
// thread of its own and calls back there.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/fs.h"
#include "base/result.h"

namespace zorv_cli_lib::single_instance {

inline constexpr std::chrono::seconds kHandOverTimeout{10};
inline constexpr std::size_t kMaxMessage = 65536;
inline constexpr std::string_view kWaitForExitLine =
    "zorv-cli: 正在运行的实例正在退出，等它结束再启动";

struct Launch {
  std::vector<std::string> args;
  std::filesystem::path cwd;
};

// This process is a later launch: its launch was delivered to the first.
struct HandedOver {};

// The first instance: holds the lock while it lives.
class Instance {
 public:
  // Built by `claim` once the lock is held.
  Instance(base::UniqueFd lock, std::filesystem::path socket_path)
      : m_lock(std::move(lock)), m_socket_path(std::move(socket_path)) {}
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts hearing later launches; each is handed to `on_launch` on the listener thread,
  // which answers false once this instance is on its way out: that launch then waits for
  // this process to end and runs in its place, instead of being absorbed by an instance
  // that goes away.
  base::Result<void> listen(std::function<bool(Launch)> on_launch);

 private:
  base::UniqueFd m_lock;
  std::filesystem::path m_socket_path;
  base::UniqueFd m_listener;
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};

// Becomes the first instance for `data_dir`, or hands `self` to the one already running,
// which must take it within `hand_over_time`. When that one answers that it is ending, the
// call says so on standard error and waits for its lock.
base::Result<std::variant<std::unique_ptr<Instance>, HandedOver>> claim(
    const std::filesystem::path& data_dir, const Launch& self,
    std::chrono::milliseconds hand_over_time = kHandOverTimeout);

}  // namespace zorv_cli_lib::single_instance
