/*
 * Picks the subcommand from the first argument and passes the remaining ones to check_main or
 * run_main, whose result becomes the exit status. A missing or unknown subcommand exits with 2.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "sim/stub_core/stub_core.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: sing-box check|run -c PATH\n");
    return 2;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "check") return zorv_stub_core::check_main(args);
  if (command == "run") return zorv_stub_core::run_main(args);
  if (command == "version") {
    std::printf("sing-box version 1.11.0-stub\n");
    return 0;
  }
  std::fprintf(stderr, "unknown command: %s\n", command.c_str());
  return 2;
}
