#include "sim/sim.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

#include "base/fs.h"
#include "base/fsutil.h"
#include "sim/layout.h"

namespace zorv_sim {

namespace {

std::string& invocation_path() {
  static std::string path;
  return path;
}

}  // namespace

std::map<std::string, ToolMain>& tool_registry() {
  static std::map<std::string, ToolMain> tools;
  return tools;
}

void set_invocation_path(std::string path) { invocation_path() = std::move(path); }

ToolRegistration::ToolRegistration(std::string name, ToolMain main) {
  tool_registry()[std::move(name)] = std::move(main);
}

std::filesystem::path sandbox_root() {
  if (const char* root = std::getenv("ZORV_SANDBOX_ROOT"); root != nullptr && *root != '\0') {
    return root;
  }
  // Called through a link at a macOS path inside the root: strip that path off again.
  const std::string& self = invocation_path();
  for (const std::string& tool : simulated_tool_paths()) {
    if (self.size() > tool.size() &&
        self.compare(self.size() - tool.size(), tool.size(), tool) == 0) {
      return self.substr(0, self.size() - tool.size());
    }
  }
  return {};
}

std::filesystem::path state_dir() { return sandbox_root() / "var/db/zorv-standin"; }

base::Result<base::Child> spawn_detached(const std::vector<std::string>& args) {
  std::error_code ec;
  base::Command command;
  command.argv = {std::filesystem::read_symlink("/proc/self/exe", ec).string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = base::current_environment();
  base::set_env_entry(*command.env, "ZORV_SANDBOX_ROOT", sandbox_root().string());
  command.in = base::Stdio::null();
  command.out = base::Stdio::null();
  command.err = base::Stdio::null();
  command.session = base::Session::kNew;
  return base::Child::spawn(command);
}

namespace {

// The state folder is laid out with the sandbox and never made here: a simulator that writes
// after its sandbox was removed must fail, not make the sandbox anew and leave it behind.
base::Result<base::UniqueFd> lock_state(std::string_view name) {
  auto fd = TRY(base::open_fd(state_dir() / (std::string(name) + ".lock"), O_RDWR | O_CREAT, 0600));
  TRY_VOID(base::lock_exclusive(fd.get(), base::LockMode::kBlocking));
  return fd;
}

base::Result<base::json> read_state_unlocked(std::string_view name) {
  auto text = base::read_file(state_dir() / (std::string(name) + ".json"));
  if (!text) {
    if (text.error().kind == base::ErrorKind::kNotFound) return base::json();
    return base::fail(text.error());
  }
  return base::parse_json(*text);
}

}  // namespace

base::Result<base::json> read_state(std::string_view name) {
  // A process that may not write a state has no business locking it either (it could stall
  // the writers): it reads without the lock, which holds because writers that may replace the
  // file do so atomically, and only those who may write it write it in place.
  auto lock = lock_state(name);
  if (!lock && lock.error().kind != base::ErrorKind::kPermissionDenied)
    return base::fail(lock.error());
  return read_state_unlocked(name);
}

base::Result<void> update_state(std::string_view name,
                                const std::function<void(base::json& state)>& change) {
  auto lock = TRY(lock_state(name));
  base::json state = TRY(read_state_unlocked(name));
  change(state);
  std::string text = TRY(base::dump_pretty(state));
  // The state is shared: root's simulators replace it keeping the owner and mode the sandbox
  // gave it, and a user allowed to change it (an administrator's proxy settings) rewrites it.
  return zorv_cli_lib::fsutil::write_shared(state_dir() / (std::string(name) + ".json"), text,
                                            0644);
}

base::json read_knobs(std::string_view tool) {
  auto text = base::read_file(state_dir() / "knobs" / (std::string(tool) + ".json"));
  if (!text) return base::json::object();
  auto value = base::parse_json(*text);
  if (!value || !value->is_object()) return base::json::object();
  return *value;
}

std::optional<int> apply_common_knobs(std::string_view tool, std::string_view command) {
  base::json knobs = read_knobs(tool);
  auto pick = [&](const char* section) -> const base::json* {
    auto it = knobs.find(section);
    if (it == knobs.end() || !it->is_object()) return nullptr;
    auto exact = it->find(std::string(command));
    if (exact != it->end()) return &*exact;
    auto any = it->find("*");
    if (any != it->end()) return &*any;
    return nullptr;
  };
  if (const base::json* hang = pick("hang"); hang != nullptr && hang->is_number()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(hang->get<double>()));
  }
  if (const base::json* failure = pick("fail"); failure != nullptr && failure->is_object()) {
    std::cout << failure->value("stdout", "");
    std::cerr << failure->value("stderr", "");
    std::cout.flush();
    std::cerr.flush();
    return failure->value("exit", 1);
  }
  if (const base::json* silent = pick("silent"); silent != nullptr && *silent == true) return 0;
  return std::nullopt;
}

void record_call(std::string_view tool, const std::vector<std::string>& args) {
  auto fd = base::open_fd(state_dir() / (std::string(tool) + ".calls"),
                          O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!fd) return;
  const std::string line = base::json(args).dump() + "\n";
  (void)base::write_all(fd->get(), line);
}

std::vector<std::vector<std::string>> recorded_calls(std::string_view tool) {
  std::vector<std::vector<std::string>> calls;
  auto text = base::read_file(state_dir() / (std::string(tool) + ".calls"));
  if (!text) return calls;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    auto line = base::parse_json(std::string_view(*text).substr(start, end - start));
    if (line && line->is_array()) {
      std::vector<std::string> args;
      for (const auto& arg : *line) args.push_back(arg.is_string() ? arg.get<std::string>() : "");
      calls.push_back(std::move(args));
    }
    start = end + 1;
  }
  return calls;
}

}  // namespace zorv_sim
