// zorv-sim: the multi-call program behind every simulated macOS tool, and
// "zorv-sim init DIR" to lay out a fresh sandbox root.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "sim/layout.h"
#include "sim/sim.h"

namespace zorv_sim {
std::map<std::string, ToolMain>& tool_registry();
void set_invocation_path(std::string path);
}  // namespace zorv_sim

namespace {

int init_main(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr,
                 "usage: zorv-sim init DIR [--build-dir DIR] [--user UID:GID --home DIR]\n");
    return 2;
  }
  zorv_sim::LayoutOptions options;
  std::error_code ec;
  auto self = std::filesystem::canonical("/proc/self/exe", ec);
  options.build_dir = self.parent_path().parent_path();
  auto root = std::filesystem::absolute(args[0]);
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--build-dir") options.build_dir = args[i + 1];
    // The user who owns the home, as "UID:GID"; the home is a path inside the root.
    if (args[i] == "--user") {
      unsigned uid = 0;
      unsigned gid = 0;
      char end = 0;
      if (std::sscanf(args[i + 1].c_str(), "%u:%u%c", &uid, &gid, &end) != 2) {
        std::fprintf(stderr, "zorv-sim init: --user takes UID:GID\n");
        return 2;
      }
      if (!options.user) options.user.emplace();
      options.user->uid = uid;
      options.user->gid = gid;
    }
    if (args[i] == "--home") {
      if (!options.user) options.user.emplace();
      options.user->home = root / std::filesystem::path(args[i + 1]).relative_path();
    }
  }
  if (options.user && options.user->home.empty()) {
    std::fprintf(stderr, "zorv-sim init: --user needs --home\n");
    return 2;
  }
  auto laid = zorv_sim::lay_out_sandbox(root, options);
  if (!laid) {
    std::fprintf(stderr, "zorv-sim init: %s\n", laid.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", root.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zorv_sim::set_invocation_path(argv[0]);
  std::string name = std::filesystem::path(argv[0]).filename();
  std::vector<std::string> args(argv + 1, argv + argc);
  // The sanitized build of this program answers to its own name as well: the launchd
  // stand-in and the service-management stand-in call the program by its file.
  if (name == "zorv-sim" || name == "zorv-sim-sanitized") {
    if (args.empty()) {
      std::fprintf(stderr, "usage: zorv-sim init DIR | zorv-sim TOOL ARGS...\n");
      return 2;
    }
    name = args.front();
    args.erase(args.begin());
    if (name == "init") return init_main(args);
  }
  auto& tools = zorv_sim::tool_registry();
  auto it = tools.find(name);
  if (it == tools.end()) {
    std::fprintf(stderr, "zorv-sim: no simulator for %s\n", name.c_str());
    return 127;
  }
  // The simulators keep their state in JSON files that tests and other stand-ins write too: a
  // member of the wrong type makes a read throw, and that is a damaged state, which fails the
  // one command (nothing is written: a state change is stored only once it is complete).
  try {
    return it->second(args);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "zorv-sim: %s: damaged state: %s\n", name.c_str(), e.what());
    return 1;
  }
}
