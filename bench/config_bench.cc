// zorv-bench-config: how fast the proxy-core configuration of a large subscription is read,
// assembled, restricted and written, and how much memory that takes.
//
//   zorv-bench-config                 generated configurations (5,000 nodes, and one at the
//                                     512 KiB subscription cap), every mode and scope: median
//                                     time and peak heap of each step
//   zorv-bench-config FILE [--mode tun|system_proxy] [--scope smart|global]
//                     [--tree lean|json] [--steps]
//                                     one read + parse + assembly + write of FILE to standard
//                                     output (the compact tree by default, or the JSON
//                                     library's), so the whole process can be timed against
//                                     other JSON tools on the same file; --steps prints each
//                                     step's time and minor page faults to standard error
//
// The generated run ends with the whole road as a process (read FILE, parse, assemble,
// write) side by side with "jq -S -c ." on the same 5,000-node file, runs alternated so that
// all see the same load: median time and minor page faults of each, the ratios, and the
// median of each step inside the road.
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/profiles/assemble.h"
#include "app/profiles/sanitize.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/lean_json.h"

// GCC pairs the inlined replacement operators below with library calls it cannot see through
// and warns of mismatches that are not there: new and delete here both use malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

// Heap accounting: every allocation of the program goes through these, so the peak of live
// bytes during one step is exact (not the page-granular resident size).
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) {
  if (p == nullptr) return;
  std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}
void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(malloc_usable_size(p));
}
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_free(p);
  std::free(p);
}

namespace {

using zorv_cli_lib::assemble::AssembleOptions;
using zorv_cli_lib::models::ConnectMode;
using zorv_cli_lib::models::TrafficScope;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSubscriptionCap = 512 * 1024;
constexpr int kRuns = 21;

// A subscription-shaped configuration: DNS with detours, rule sets, domain and IP rules, a
// selector and an urltest group over every node, and `nodes` nodes of a few protocols.
base::json generate(std::size_t nodes) {
  base::json outbounds = base::json::array();
  base::json members = base::json::array();
  const char* types[] = {"vless", "trojan", "shadowsocks", "hysteria2", "vmess"};
  for (std::size_t i = 0; i < nodes; ++i) members.push_back(fmt::format("节点 {:05}", i));
  outbounds.push_back(
      {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members}, {"default", "auto"}});
  outbounds.push_back({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", members}});
  for (std::size_t i = 0; i < nodes; ++i) {
    outbounds.push_back({{"type", types[i % 5]},
                         {"tag", members[i]},
                         {"server", fmt::format("n{}.example.net", i)},
                         {"server_port", 443 + static_cast<int>(i % 100)},
                         {"password", fmt::format("{:032x}", i * 2654435761u)},
                         {"tls", {{"enabled", true}, {"server_name", "example.net"}}}});
  }
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  outbounds.push_back({{"type", "block"}, {"tag", "block"}});
  base::json rules = base::json::array();
  rules.push_back({{"action", "sniff"}});
  rules.push_back({{"rule_set", "geosite-cn"}, {"outbound", "direct"}});
  rules.push_back({{"rule_set", {"geoip-cn"}}, {"outbound", "direct"}});
  rules.push_back({{"domain_suffix", {".cn", ".local"}}, {"outbound", "direct"}});
  rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
  return base::json{{"dns",
                     {{"servers",
                       {{{"tag", "remote"}, {"address", "tls://1.1.1.1"}, {"detour", "proxy"}},
                        {{"tag", "local"}, {"address", "223.5.5.5"}, {"detour", "direct"}}}},
                      {"rules", {{{"rule_set", "geosite-cn"}, {"server", "local"}}}}}},
                    {"inbounds", {{{"type", "mixed"}, {"tag", "mixed"}, {"listen_port", 2080}}}},
                    {"outbounds", outbounds},
                    {"route",
                     {{"rule_set",
                       {{{"tag", "geosite-cn"},
                         {"type", "remote"},
                         {"format", "binary"},
                         {"url", "https://rules.example.net/geosite-cn.srs"}},
                        {{"tag", "geoip-cn"},
                         {"type", "remote"},
                         {"format", "binary"},
                         {"url", "https://rules.example.net/geoip-cn.srs"}}}},
                      {"rules", rules},
                      {"final", "proxy"}}},
                    {"experimental", {{"cache_file", {{"enabled", true}}}}}};
}

// The largest generated configuration whose text stays within the subscription cap.
std::string at_cap() {
  std::size_t low = 1, high = 4000;
  while (low < high) {
    std::size_t mid = (low + high + 1) / 2;
    if (base::dump_compact(generate(mid)).value().size() <= kSubscriptionCap) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return base::dump_compact(generate(low)).value();
}

struct Figure {
  double median_ms = 0;
  std::size_t peak_bytes = 0;  // heap above what was live before the step
};

Figure measure(const std::function<void()>& step) {
  std::vector<double> times;
  std::size_t peak = 0;
  for (int i = 0; i < kRuns; ++i) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    auto start = Clock::now();
    step();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    peak = std::max(peak, g_peak.load() - before);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], peak};
}

void report(const std::string& what, const Figure& figure) {
  std::printf("  %-44s median %8.3f ms   peak heap %8.2f MiB\n", what.c_str(), figure.median_ms,
              static_cast<double>(figure.peak_bytes) / (1024.0 * 1024.0));
}

const char* mode_name(ConnectMode mode) {
  return mode == ConnectMode::kTun ? "tun" : "system_proxy";
}
const char* scope_name(TrafficScope scope) {
  return scope == TrafficScope::kGlobal ? "global" : "smart";
}

AssembleOptions options_for(ConnectMode mode, TrafficScope scope) {
  if (mode == ConnectMode::kTun) return AssembleOptions{"", std::nullopt, 0, mode, scope};
  return AssembleOptions{"0123456789abcdef0123456789abcdef", 17890, 19090, mode, scope};
}

struct ProcessRun {
  double ms = 0;
  long minor_faults = 0;
};

// Wall time and minor page faults of one run of `argv`, its output thrown away and its
// standard error written to `errors` when given; nothing when it could not be started or did
// not succeed.
std::optional<ProcessRun> run_process(const std::vector<std::string>& argv,
                                      const std::filesystem::path& errors = {}) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!errors.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ProcessRun{std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                    usage.ru_minflt};
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The steps the road prints with --steps, one "name ms faults" per line.
constexpr const char* kSteps[] = {"start", "read", "parse", "assemble", "write"};
constexpr std::size_t kStepCount = std::size(kSteps);

struct StepFigures {
  std::vector<double> ms[kStepCount];
  std::vector<long> faults[kStepCount];
};

void collect_steps(const std::filesystem::path& file, StepFigures& figures) {
  auto text = base::read_file(file);
  if (!text) return;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < kStepCount; ++i) {
    const std::size_t line_end = text->find('\n', line_start);
    if (line_end == std::string::npos) return;
    char name[16] = {};
    double ms = 0;
    long faults = 0;
    const std::string line = text->substr(line_start, line_end - line_start);
    if (std::sscanf(line.c_str(), "%15s %lf %ld", name, &ms, &faults) == 3) {
      figures.ms[i].push_back(ms);
      figures.faults[i].push_back(faults);
    }
    line_start = line_end + 1;
  }
}

double load_average() {
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

// The road as a process with each tree, and jq, alternated so that all see the same load.
void compare_with_jq(const std::string& text) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::filesystem::path file = dir / fmt::format("zorv-bench-{}.json", ::getpid());
  const std::filesystem::path steps = dir / fmt::format("zorv-bench-{}.steps", ::getpid());
  if (!base::write_file(file, text)) {
    std::printf("cannot write %s\n", file.c_str());
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> lean = {self, file.string(), "--steps"};
  const std::vector<std::string> json = {self, file.string(), "--tree", "json"};
  const std::vector<std::string> jq = {"jq", "-S", "-c", ".", file.string()};
  std::vector<ProcessRun> lean_runs, json_runs, jq_runs;
  StepFigures figures;
  bool ok = true;
  const double load_before = load_average();
  for (int i = 0; i < kRuns && ok; ++i) {
    auto ours = run_process(lean, steps);
    auto old = run_process(json);
    auto theirs = run_process(jq);
    ok = ours && old && theirs;
    if (ok) {
      lean_runs.push_back(*ours);
      json_runs.push_back(*old);
      jq_runs.push_back(*theirs);
      collect_steps(steps, figures);
    }
  }
  const double load_after = load_average();
  std::filesystem::remove(file);
  std::filesystem::remove(steps);
  if (!ok) {
    std::printf("whole road as a process vs jq: jq is not installed or a run failed\n");
    return;
  }
  auto ms_of = [](const std::vector<ProcessRun>& runs) {
    std::vector<double> values;
    values.reserve(runs.size());
    for (const ProcessRun& run : runs) values.push_back(run.ms);
    return median(values);
  };
  auto faults_of = [](const std::vector<ProcessRun>& runs) {
    std::vector<long> values;
    values.reserve(runs.size());
    for (const ProcessRun& run : runs) values.push_back(run.minor_faults);
    return median(values);
  };
  const double jq_ms = ms_of(jq_runs);
  const long jq_faults = faults_of(jq_runs);
  std::printf("whole road as a process (%zu bytes, %d alternated runs each, load %.1f to %.1f):\n",
              text.size(), kRuns, load_before, load_after);
  std::printf("  %-44s %10s %10s %8s %8s\n", "", "median ms", "faults", "time/jq", "faults/jq");
  auto row = [&](const char* name, const std::vector<ProcessRun>& runs) {
    std::printf("  %-44s %10.3f %10ld %8.2f %8.2f\n", name, ms_of(runs), faults_of(runs),
                ms_of(runs) / jq_ms,
                static_cast<double>(faults_of(runs)) / static_cast<double>(jq_faults));
  };
  row("zorv-bench-config FILE (compact tree)", lean_runs);
  row("zorv-bench-config FILE --tree json", json_runs);
  row("jq -S -c . FILE", jq_runs);
  if (figures.ms[0].empty()) return;
  std::printf("  steps of the road (compact tree), medians:\n");
  for (std::size_t i = 0; i < kStepCount; ++i) {
    std::printf("    %-42s %10.3f %10ld\n", kSteps[i], median(figures.ms[i]),
                median(figures.faults[i]));
  }
}

int bench_generated() {
  struct Input {
    std::string name;
    std::string text;
  };
  std::vector<Input> inputs;
  inputs.push_back({"5000 nodes", base::dump_compact(generate(5000)).value()});
  inputs.push_back({"512 KiB cap", at_cap()});

  for (const Input& input : inputs) {
    auto config = zorv_cli_lib::assemble::parse(input.text).value();
    std::printf("%s: %zu bytes, %zu nodes (%d runs each)\n", input.name.c_str(), input.text.size(),
                zorv_cli_lib::assemble::nodes_of(config).size(), kRuns);
    report("parse", measure([&] { (void)zorv_cli_lib::assemble::parse(input.text); }));
    for (ConnectMode mode : {ConnectMode::kSystemProxy, ConnectMode::kTun}) {
      for (TrafficScope scope : {TrafficScope::kSmart, TrafficScope::kGlobal}) {
        const AssembleOptions options = options_for(mode, scope);
        const std::string label = fmt::format("{} {}", mode_name(mode), scope_name(scope));
        report("assemble " + label,
               measure([&] { (void)zorv_cli_lib::assemble::assemble(config, options); }));
        auto assembled = zorv_cli_lib::assemble::assemble(config, options).value();
        if (mode == ConnectMode::kTun) {
          report("  + restrict for helper (on a copy)", measure([&] {
                   (void)zorv_cli_lib::assemble::sanitize_for_helper(assembled.config);
                 }));
        }
        report("  + write (compact)", measure([&] { (void)base::dump_compact(assembled.config); }));
      }
    }
    report("whole road: parse, assemble tun, restrict, write", measure([&] {
             auto parsed = zorv_cli_lib::assemble::parse(input.text).value();
             auto assembled = zorv_cli_lib::assemble::assemble(
                 std::move(parsed), options_for(ConnectMode::kTun, TrafficScope::kSmart));
             auto restricted =
                 zorv_cli_lib::assemble::sanitize_for_helper(std::move(assembled->config));
             (void)base::dump_compact(*restricted);
           }));
    report("compact tree: parse",
           measure([&] { (void)zorv_cli_lib::assemble::parse_doc(input.text); }));
    report("compact tree: whole road as above", measure([&] {
             auto parsed = zorv_cli_lib::assemble::parse_doc(input.text).value();
             auto assembled = zorv_cli_lib::assemble::assemble(
                 std::move(parsed), options_for(ConnectMode::kTun, TrafficScope::kSmart));
             auto restricted =
                 zorv_cli_lib::assemble::sanitize_for_helper(std::move(assembled->config));
             (void)restricted->dump_compact();
           }));
  }
  compare_with_jq(inputs.front().text);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("process peak resident size: %.1f MiB\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

// Minor page faults of this process so far.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Times and faults of the road's steps, printed at the end so that printing costs nothing in
// between. "start" is what the process took before main (faults only).
class Steps {
 public:
  explicit Steps(bool print) : m_print(print), m_faults(minor_faults()), m_start(Clock::now()) {
    if (m_print) m_lines += fmt::format("start 0 {}\n", m_faults);
  }
  ~Steps() {
    if (m_print) std::fputs(m_lines.c_str(), stderr);
  }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  void done(const char* name) {
    if (!m_print) return;
    const long faults = minor_faults();
    const auto now = Clock::now();
    m_lines += fmt::format("{} {:.3f} {}\n", name,
                           std::chrono::duration<double, std::milli>(now - m_start).count(),
                           faults - m_faults);
    m_faults = minor_faults();
    m_start = Clock::now();
  }

 private:
  bool m_print;
  long m_faults;
  Clock::time_point m_start;
  std::string m_lines;
};

int fail_with(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// The road as the application takes it from stored text to the core's file: the file read in
// one step, the compact tree, the output written into one buffer of about the input's size
// and handed to the kernel at once.
int run_lean(const char* path, const AssembleOptions& options, bool print_steps) {
  Steps steps(print_steps);
  auto text = base::read_file(path);
  if (!text) return fail_with(text.error().message);
  steps.done("read");
  auto doc = zorv_cli_lib::assemble::parse_doc(std::move(*text));
  if (!doc) return fail_with(doc.error().message);
  steps.done("parse");
  auto assembled = zorv_cli_lib::assemble::assemble(std::move(*doc), options);
  if (!assembled) return fail_with(assembled.error().message);
  steps.done("assemble");
  auto out = assembled->config.dump_compact();
  if (!out) return fail_with(out.error().message);
  out->push_back('\n');
  if (auto written = base::write_all(STDOUT_FILENO, *out); !written) {
    return fail_with(written.error().message);
  }
  steps.done("write");
  return 0;
}

// The same with the JSON library's tree.
int run_json(const char* path, const AssembleOptions& options) {
  auto text = base::read_file(path);
  if (!text) return fail_with(text.error().message);
  auto config = zorv_cli_lib::assemble::parse(*text);
  if (!config) return fail_with(config.error().message);
  auto assembled = zorv_cli_lib::assemble::assemble(std::move(*config), options);
  if (!assembled) return fail_with(assembled.error().message);
  auto out = base::dump_compact(assembled->config);
  if (!out) return fail_with(out.error().message);
  out->push_back('\n');
  if (auto written = base::write_all(STDOUT_FILENO, *out); !written) {
    return fail_with(written.error().message);
  }
  return 0;
}

int run_file(int argc, char** argv) {
  ConnectMode mode = ConnectMode::kSystemProxy;
  TrafficScope scope = TrafficScope::kSmart;
  bool lean = true;
  bool print_steps = false;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--steps") {
      print_steps = true;
      continue;
    }
    const std::string value = i + 1 < argc ? argv[++i] : "";
    if (flag == "--mode" && (value == "tun" || value == "system_proxy")) {
      mode = value == "tun" ? ConnectMode::kTun : ConnectMode::kSystemProxy;
    } else if (flag == "--scope" && (value == "smart" || value == "global")) {
      scope = value == "global" ? TrafficScope::kGlobal : TrafficScope::kSmart;
    } else if (flag == "--tree" && (value == "lean" || value == "json")) {
      lean = value == "lean";
    } else {
      std::fprintf(stderr, "unknown option %s %s\n", flag.c_str(), value.c_str());
      return 2;
    }
  }
  if (lean) return run_lean(argv[1], options_for(mode, scope), print_steps);
  return run_json(argv[1], options_for(mode, scope));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) return run_file(argc, argv);
  return bench_generated();
}
