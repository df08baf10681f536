// zorv-bench-config: how fast the proxy-core configuration of a large subscription is read,
// assembled, restricted and written, and how much memory that takes.
//
//   zorv-bench-config                 generated configurations (5,000 nodes, and one at the
//                                     512 KiB subscription cap), every mode and scope: median
//                                     time and peak heap of each step
//   zorv-bench-config FILE [--mode tun|system_proxy] [--scope smart|global]
//                                     one parse + assembly + serialisation of FILE, written to
//                                     standard output, so the whole process can be timed
//                                     against other JSON tools on the same file
//
// The generated run ends with the whole road as a process (read FILE, parse, assemble,
// write) side by side with "jq -S -c ." on the same 5,000-node file, and prints the ratio.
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

// Wall time of one run of `argv` with its output thrown away; nothing when it could not be
// started or did not succeed.
std::optional<double> time_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median of `runs` timed runs, alternating between the two programs so that both see
// the same machine load.
void compare_with_jq(const std::string& text) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / fmt::format("zorv-bench-{}.json", ::getpid());
  if (!base::write_file(file, text)) {
    std::printf("cannot write %s\n", file.c_str());
    return;
  }
  const std::vector<std::string> ours = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                         file.string()};
  const std::vector<std::string> jq = {"jq", "-S", "-c", ".", file.string()};
  std::vector<double> our_times, jq_times;
  bool ok = true;
  for (int i = 0; i < kRuns && ok; ++i) {
    auto our = time_process(ours);
    auto their = time_process(jq);
    ok = our && their;
    if (ok) {
      our_times.push_back(*our);
      jq_times.push_back(*their);
    }
  }
  std::filesystem::remove(file);
  if (!ok) {
    std::printf("whole road as a process vs jq: jq is not installed or failed\n");
    return;
  }
  std::sort(our_times.begin(), our_times.end());
  std::sort(jq_times.begin(), jq_times.end());
  const double our_median = our_times[our_times.size() / 2];
  const double jq_median = jq_times[jq_times.size() / 2];
  std::printf("whole road as a process (%zu bytes, %d runs each):\n", text.size(), kRuns);
  std::printf("  %-44s median %8.3f ms\n", "zorv-bench-config FILE", our_median);
  std::printf("  %-44s median %8.3f ms\n", "jq -S -c . FILE", jq_median);
  std::printf("  %-44s %8.2f\n", "ratio to jq", our_median / jq_median);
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
  }
  compare_with_jq(inputs.front().text);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("process peak resident size: %.1f MiB\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

int run_file(int argc, char** argv) {
  ConnectMode mode = ConnectMode::kSystemProxy;
  TrafficScope scope = TrafficScope::kSmart;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--mode" && (value == "tun" || value == "system_proxy")) {
      mode = value == "tun" ? ConnectMode::kTun : ConnectMode::kSystemProxy;
    } else if (flag == "--scope" && (value == "smart" || value == "global")) {
      scope = value == "global" ? TrafficScope::kGlobal : TrafficScope::kSmart;
    } else {
      std::fprintf(stderr, "unknown option %s %s\n", flag.c_str(), value.c_str());
      return 2;
    }
  }
  auto text = base::read_file(argv[1]);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message.c_str());
    return 1;
  }
  auto config = zorv_cli_lib::assemble::parse(*text);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message.c_str());
    return 1;
  }
  auto assembled = zorv_cli_lib::assemble::assemble(std::move(*config), options_for(mode, scope));
  if (!assembled) {
    std::fprintf(stderr, "%s\n", assembled.error().message.c_str());
    return 1;
  }
  auto out = base::dump_compact(assembled->config);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message.c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) return run_file(argc, argv);
  return bench_generated();
}
