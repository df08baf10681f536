// The real window against a bare GTK 3 + WebKitGTK program that shows one page and answers
// one call (zorv-bench-window-anchor, beside this program), both started the same way: by
// WebKitWebDriver under a virtual display, as the sandbox's user, as the window's end-to-end
// test starts the application. For each, in rounds of a random order:
//   start: from the program's exec to the moment its page holds the answer of its first command
//          (".block.empty": the application's empty profile list, the anchor's one answer), as
//          the page itself marks it ("first-answers-shown"); beside it, when WebDriver first saw
//          the element, which can be later: WebDriver looks only once the page has loaded;
//   memory: PSS of the program and of its web processes once idle with the window shown, and
//          the program's threads; read twice: in the WebDriver run, and in a plain start
//          without WebDriver, as a person starts the program (the window found drawn on the
//          display by zorv-screenshot), since a WebDriver session can change how a page draws.
// Prints every run, the medians and the ratios to the anchor, and the load at the time.
// Further builds of the program (another zorv-cli, put into the sandbox's bundle in place of
// this build's) join the rotation, to compare a change side by side with what it changed.
//   zorv-bench-window [runs (8)] [idle seconds before the memory is read (4)] [zorv-cli ...]
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "sim/testing/sandbox.h"
#include "tests/e2e/testing/desktop.h"

namespace {

struct ProcessInfo {
  int ppid = 0;
  long long start_ticks = 0;  // since boot, in clock ticks
};

std::map<int, ProcessInfo> processes() {
  std::map<int, ProcessInfo> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    // Fields 3 on: state, ppid, ..., starttime is field 22.
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() < 20) continue;
    all[std::stoi(name)] = ProcessInfo{std::stoi(fields[1]), std::stoll(fields[19])};
  }
  return all;
}

long status_field(int pid, const std::string& field, const std::string& file) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  std::string key;
  while (in >> key) {
    if (key == field) {
      long value = 0;
      in >> value;
      return value;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

double seconds_since_boot() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

struct Run {
  double start_ms = 0;
  double seen_ms = 0;  // when WebDriver saw the answer
  // From the program's exec: its page's navigation starts, the page has arrived, the page
  // has been parsed and its scripts have run (the document's DOMContentLoaded).
  double navigation_ms = 0;
  double response_ms = 0;
  double parsed_ms = 0;
  double program_mib = 0;
  double web_mib = 0;
  int web_processes = 0;
  long threads = 0;
  double total_mib() const { return program_mib + web_mib; }
};

// The page's moment (epoch milliseconds) when the element first matches, checked at once and
// then on every change of the document, with the navigation's own moments (milliseconds after
// its start, which is "origin") and the page's own mark of its first answers ("shown", 0 when
// the page has none).
constexpr const char* kWaitForAnswer =
    "const seen = () => document.querySelector('.block.empty');"
    "const report = () => { const n = performance.getEntriesByType('navigation')[0] || {};"
    "  done({at: Date.now(), origin: performance.timeOrigin, response: n.responseEnd || 0,"
    "        parsed: n.domContentLoadedEventEnd || 0,"
    "        shown: (performance.getEntriesByName('first-answers-shown')[0] || {}).startTime"
    "               || 0}); };"
    "if (seen()) { report(); return; }"
    "new MutationObserver((_, o) => { if (seen()) { o.disconnect(); report(); } })"
    ".observe(document, {childList: true, subtree: true});";

struct Contender {
  std::string name;
  std::filesystem::path binary;  // empty: this build's application
  bool in_bundle = true;         // the application, run from the sandbox's bundle
  std::vector<Run> runs;
  std::vector<Run> plain_runs;  // memory alone, from plain starts
};

// PSS of `pid` and of the processes below it, and its threads, into `run`.
void read_memory(int pid, Run& run) {
  const auto all = processes();
  for (const auto& [candidate, info] : all) {
    for (int up = info.ppid; up > 1; up = all.count(up) ? all.at(up).ppid : 0) {
      if (up == pid) {
        run.web_mib += static_cast<double>(status_field(candidate, "Pss:", "smaps_rollup")) / 1024;
        ++run.web_processes;
        break;
      }
    }
  }
  run.program_mib = static_cast<double>(status_field(pid, "Pss:", "smaps_rollup")) / 1024;
  run.threads = status_field(pid, "Threads:", "status");
}

// The program to start: the anchor where it lies, the application from the sandbox's bundle
// (this build's, or the contender's copied in).
base::Result<std::filesystem::path> place_program(const Contender& contender,
                                                  const zorv_sim::testing::SandboxEnv& sandbox) {
  if (!contender.in_bundle) return contender.binary;
  const std::filesystem::path program =
      sandbox.root() / "Applications/zorv-cli.app/Contents/MacOS/zorv-cli";
  if (!contender.binary.empty()) {
    // The bundle's file is a link to the build's: replace the link, never write through it.
    std::error_code ec;
    std::filesystem::remove(program, ec);
    std::filesystem::copy_file(contender.binary, program, ec);
    if (ec) return base::fail(base::Error::other("copy " + contender.binary.string()));
  }
  return program;
}

base::Result<Run> run_once(const Contender& contender, const std::string& display,
                           std::chrono::seconds idle) {
  zorv_sim::testing::SandboxEnv sandbox;
  const auto env = zorv_e2e::sandbox_environment(sandbox, display);
  const std::filesystem::path program = TRY(place_program(contender, sandbox));
  sandbox.prepare_for_user();
  auto driver = TRY(zorv_e2e::WebDriver::start(program, {"--automation"}, env,
                                               sandbox.as_user(base::Command{}).argv));
  // The session may open before the page's first navigation: wait for a document first.
  TRY_VOID(driver.wait_until("return document.readyState !== 'loading' || !!document.body;",
                             "a document"));
  const auto answered = TRY(driver.execute_async(kWaitForAnswer));
  const double answered_ago_ms = epoch_ms() - answered["at"].get<double>();
  const double now_since_boot = seconds_since_boot();

  // The program is the driver's child whose command is the program; its web processes are
  // below it.
  auto all = processes();
  int pid = 0;
  for (const auto& [candidate, info] : all) {
    if (info.ppid != driver.driver_pid()) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(fmt::format("/proc/{}/exe", candidate), ec).filename() ==
        program.filename()) {
      pid = candidate;
    }
  }
  if (pid == 0) return base::fail(base::Error::other("the program is not the driver's child"));
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double age_ms =
      (now_since_boot - static_cast<double>(all[pid].start_ticks) / ticks) * 1000.0;
  Run run;
  run.seen_ms = age_ms - answered_ago_ms;
  const double navigation_ago_ms = epoch_ms() - answered["origin"].get<double>();
  run.navigation_ms = age_ms - navigation_ago_ms;
  const double shown = answered["shown"].get<double>();
  run.start_ms = shown > 0 ? run.navigation_ms + shown : run.seen_ms;
  run.response_ms = run.navigation_ms + answered["response"].get<double>();
  run.parsed_ms = run.navigation_ms + answered["parsed"].get<double>();

  std::this_thread::sleep_for(idle);
  read_memory(pid, run);
  return run;
}

// The window of a plain start: `program` run as the sandbox's user with `env`, without
// WebDriver, until `screenshot` has found its window `title` drawn; then the memory after
// `idle`.
base::Result<Run> plain_run_once(const Contender& contender, const std::string& display,
                                 std::chrono::seconds idle,
                                 const std::filesystem::path& screenshot) {
  zorv_sim::testing::SandboxEnv sandbox;
  const auto env = zorv_e2e::sandbox_environment(sandbox, display);
  const std::filesystem::path program = TRY(place_program(contender, sandbox));
  sandbox.prepare_for_user();
  base::Command command = sandbox.as_user(base::Command{.argv = {program.string()}});
  command.env = env;
  command.out = base::Stdio::null();
  command.err = base::Stdio::file(sandbox.root() / "program.err");
  auto child = TRY(base::Child::spawn(command));
  const std::string title = contender.in_bundle ? "zorv-cli" : contender.binary.filename().string();
  base::Command shot{.argv = {screenshot.string(), title, (sandbox.root() / "shot.png").string()}};
  shot.env = env;
  shot.out = base::Stdio::null();
  shot.err = base::Stdio::file(sandbox.root() / "shot.err");
  const auto drawn = TRY(base::Child::spawn(shot)).wait();
  if (!drawn || !drawn->success()) {
    (void)child.kill(SIGKILL);
    const auto ended = child.wait();
    const auto said = [&](const char* file) {
      return base::read_file(sandbox.root() / file).value_or("");
    };
    return base::fail(base::Error::other(fmt::format(
        "{}: the window was not drawn in a minute ({})\nthe screenshot said: {}\nthe program "
        "said: {}",
        title, ended && ended->code ? "it had ended, " + ended->describe() : "it was still running",
        said("shot.err"), said("program.err"))));
  }
  std::this_thread::sleep_for(idle);
  Run run;
  read_memory(child.pid(), run);
  (void)child.kill(SIGTERM);
  (void)child.wait();
  return run;
}

template <typename F>
double median(const std::vector<Run>& runs, F field) {
  std::vector<double> values;
  values.reserve(runs.size());
  for (const Run& run : runs) values.push_back(static_cast<double>(field(run)));
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print_run(const std::string& who, int i, const Run& run) {
  std::printf(
      "%-11s run %d: start %6.0f ms (navigation %4.0f, page %4.0f, parsed %4.0f, seen %4.0f)  "
      "PSS %5.1f MiB "
      "(program %5.1f, %d web processes %5.1f)"
      "  threads %ld\n",
      who.c_str(), i, run.start_ms, run.navigation_ms, run.response_ms, run.parsed_ms, run.seen_ms,
      run.total_mib(), run.program_mib, run.web_processes, run.web_mib, run.threads);
  std::fflush(stdout);
}

int bench(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const auto idle = std::chrono::seconds(argc > 2 ? std::max(0, std::atoi(argv[2])) : 4);
  if (auto missing = zorv_e2e::missing_display_stack()) {
    std::printf("window bench: skipped, %s\n", missing->c_str());
    return 0;
  }
  std::error_code ec;
  const auto anchor = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() /
                      "zorv-bench-window-anchor";
  if (!std::filesystem::exists(anchor, ec)) {
    std::fprintf(stderr, "window bench: %s is missing\n", anchor.c_str());
    return 1;
  }
  const auto screenshot = anchor.parent_path().parent_path() / "tests" / "e2e" / "zorv-screenshot";
  if (!std::filesystem::exists(screenshot, ec)) {
    std::fprintf(stderr, "window bench: %s is missing\n", screenshot.c_str());
    return 1;
  }
  auto display = zorv_e2e::VirtualDisplay::start();
  if (!display) {
    std::fprintf(stderr, "window bench: %s\n", display.error().message.c_str());
    return 1;
  }
  std::vector<Contender> contenders;
  contenders.push_back({"application", {}, true, {}});
  contenders.push_back({"anchor", anchor, false, {}});
  for (int i = 3; i < argc; ++i) {
    contenders.push_back({fmt::format("variant {}", i - 2), argv[i], true, {}});
    std::printf("variant %d: %s\n", i - 2, argv[i]);
  }
  std::printf("load before: %s\n", load_average().c_str());
  // Each round runs the programs in an order of its own, drawn at random: a run is faster
  // right after some programs than after others (what the last one left behind is still being
  // torn down), and a fixed turn would give each program the same predecessor every round.
  const auto seed = static_cast<std::uint32_t>(std::random_device{}());
  std::printf("order seed: %u\n", seed);
  std::mt19937 random(seed);
  std::vector<std::size_t> order(contenders.size());
  std::iota(order.begin(), order.end(), 0);
  for (int i = 0; i < runs; ++i) {
    std::shuffle(order.begin(), order.end(), random);
    for (const std::size_t k : order) {
      Contender& contender = contenders[k];
      auto run = run_once(contender, display->name(), idle);
      if (!run) {
        std::fprintf(stderr, "window bench: %s\n", run.error().message.c_str());
        return 1;
      }
      contender.runs.push_back(*run);
      print_run(contender.name, i, *run);
      auto plain = plain_run_once(contender, display->name(), idle, screenshot);
      if (!plain) {
        std::fprintf(stderr, "window bench: %s\n", plain.error().message.c_str());
        return 1;
      }
      contender.plain_runs.push_back(*plain);
      std::printf(
          "%-11s run %d, plain start: PSS %5.1f MiB (program %5.1f, %d web processes "
          "%5.1f)  threads %ld\n",
          contender.name.c_str(), i, plain->total_mib(), plain->program_mib, plain->web_processes,
          plain->web_mib, plain->threads);
    }
  }
  const auto line = [&](const char* what, const char* unit, auto field, bool plain = false) {
    const auto runs_of = [plain](const Contender& c) -> const std::vector<Run>& {
      return plain ? c.plain_runs : c.runs;
    };
    const double b = median(runs_of(contenders[1]), field);
    for (const Contender& contender : contenders) {
      if (contender.in_bundle) {
        const double a = median(runs_of(contender), field);
        std::printf("%-34s %-11s %7.1f %s  anchor %7.1f %s  ratio %.2fx  difference %+.1f %s\n",
                    what, contender.name.c_str(), a, unit, b, unit, a / b, a - b, unit);
      }
    }
  };
  std::printf("medians of %d runs each, in rounds of a random order:\n", runs);
  line("start to first answered command", "ms", [](const Run& r) { return r.start_ms; });
  // The machine's load moves every program's time from round to round; a ratio to the same
  // round's anchor run moves less.
  for (const Contender& contender : contenders) {
    if (!contender.in_bundle) continue;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < contender.runs.size(); ++i) {
      ratios.push_back(contender.runs[i].start_ms / contenders[1].runs[i].start_ms);
    }
    std::sort(ratios.begin(), ratios.end());
    // Between the two nearest ranks, so that 0.5 is the median.
    const auto at = [&ratios](double q) {
      const double rank = q * static_cast<double>(ratios.size() - 1);
      const auto below = static_cast<std::size_t>(rank);
      const std::size_t above = std::min(below + 1, ratios.size() - 1);
      return ratios[below] + (ratios[above] - ratios[below]) * (rank - static_cast<double>(below));
    };
    std::printf("  per round, to that round's anchor %-11s median %.2fx  middle half %.2f-%.2fx\n",
                contender.name.c_str(), at(0.5), at(0.25), at(0.75));
  }
  line("  of which until navigation starts", "ms", [](const Run& r) { return r.navigation_ms; });
  line("  until the page has arrived", "ms", [](const Run& r) { return r.response_ms; });
  line("  until its scripts have run", "ms", [](const Run& r) { return r.parsed_ms; });
  line("from navigation to the answer", "ms",
       [](const Run& r) { return r.start_ms - r.navigation_ms; });
  line("the answer as WebDriver saw it", "ms", [](const Run& r) { return r.seen_ms; });
  line("PSS, all processes, idle, shown", "MiB", [](const Run& r) { return r.total_mib(); });
  line("PSS, the program", "MiB", [](const Run& r) { return r.program_mib; });
  line("PSS, its web processes", "MiB", [](const Run& r) { return r.web_mib; });
  line("threads of the program", "", [](const Run& r) { return r.threads; });
  const auto total = [](const Run& r) { return r.total_mib(); };
  line("PSS, all processes, plain start", "MiB", total, true);
  line(
      "PSS, the program, plain start", "MiB", [](const Run& r) { return r.program_mib; }, true);
  line(
      "PSS, its web processes, plain start", "MiB", [](const Run& r) { return r.web_mib; }, true);
  line(
      "threads of the program, plain start", "", [](const Run& r) { return r.threads; }, true);
  std::printf("load after: %s\n", load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window bench: %s\n", e.what());
    return 1;
  }
}
