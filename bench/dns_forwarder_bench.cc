// Measures the helper's DNS forwarder against dnsmasq with dnsperf, on loopback inside a network
// namespace of its own: both forward to the same upstream on the public resolver's address (a
// loopback address in that namespace), dnsmasq with its cache off, and dnsperf asks each the
// same distinct names with the same settings. Nothing leaves the namespace.
//
//   zorv-bench-dns [SECONDS] [ROUNDS]
//   (as root, from the build folder; default 5 s per run, 3 rounds)
//
// The upstream is this program started again as a small server of its own ("--upstream MS"),
// answering at once or each answer held back MS milliseconds, so that neither server's CPU
// time includes it. Each scenario is measured in rounds that alternate which server goes first,
// so that a change in the machine's load falls on both alike; the medians are printed.
//
// What users get is counted apart from what merely came back: NOERROR answers per second beside
// all answers per second, the share of SERVFAIL, the 99th percentile of the latency (from
// dnsperf's report of every query), and the server's CPU time per answer. The forwarder relays
// at most 64 queries at once and answers SERVFAIL beyond that by design, which the levels of
// 100 and 1000 outstanding queries show. A burst of 60 queries to the delayed upstream, below
// that cap, is timed from the first query sent to the last answer received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/net/socket.h"
#include "base/process.h"
#include "helper/dns/forwarder.h"
#include "helper/dns/testing/dns_testing.h"
#include "sim/testing/sandbox.h"
#include "tun/testing/test_identity.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zorv_tun::helper::testing::fake_answer;
using zorv_tun::helper::testing::make_query;

constexpr const char* kUpstreamIp = "223.5.5.5";

// ---- The upstream: one thread, answers in arrival order, each due `delay` after its query.

int serve_upstream(std::chrono::milliseconds delay) {
  auto fd = base::net::bind_udp(base::net::parse_ipv4(std::string(kUpstreamIp) + ":53").value(),
                                base::net::Blocking::kNonBlocking);
  if (!fd) {
    std::fprintf(stderr, "upstream: %s\n", fd.error().message.c_str());
    return 1;
  }
  int size = 8 << 20;
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  struct Pending {
    Clock::time_point due;
    std::string answer;
    sockaddr_storage to;
    socklen_t to_length;
  };
  std::deque<Pending> pending;
  std::vector<char> buffer(65536);
  for (;;) {
    int wait = -1;
    if (!pending.empty()) {
      wait = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - Clock::now())
                 .count()));
    }
    pollfd ready{fd->get(), POLLIN, 0};
    (void)::poll(&ready, 1, wait);
    for (;;) {
      auto received = base::net::receive_datagram(fd->get(), buffer);
      if (!received || !*received) break;
      const std::string query(buffer.data(), std::min((*received)->length, buffer.size()));
      // Like a resolver, no answer to a response.
      if (query.size() < 3 || (static_cast<unsigned char>(query[2]) & 0x80) != 0) continue;
      std::string answer = fake_answer(query);
      if (answer.empty()) continue;
      pending.push_back(
          {Clock::now() + delay, std::move(answer), (*received)->from, (*received)->from_length});
    }
    const auto now = Clock::now();
    while (!pending.empty() && pending.front().due <= now) {
      const Pending& due = pending.front();
      (void)base::net::send_datagram_to(fd->get(), due.answer, due.to, due.to_length);
      pending.pop_front();
    }
  }
}

// ---- Measuring.

struct Figures {
  double answers_per_s = 0;
  double noerror_per_s = 0;
  double servfail_share = 0;
  double lost = 0;
  double p99_ms = 0;
  double cpu_us = 0;  // the server's CPU time per answer
};

struct Server {
  const char* label;
  std::string address;
  std::function<double()> cpu_ns;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double task_cpu_ns(const std::filesystem::path& task) {
  auto text = base::read_file(task / "schedstat");
  return text ? std::strtod(text->c_str(), nullptr) : 0;
}

// CPU time of another process's threads, from the scheduler's own accounting.
double process_cpu_ns(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    total += task_cpu_ns(task.path());
  }
  return total;
}

// CPU time of this process's threads but the main one, which only runs the measurement: the
// forwarder's.
double forwarder_cpu_ns() {
  double total = 0;
  const std::string main_task = std::to_string(::getpid());
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (task.path().filename() != main_task) total += task_cpu_ns(task.path());
  }
  return total;
}

// One dnsperf run with every query reported ("-v"), read once it has ended.
std::optional<Figures> dnsperf(const Server& server, const std::filesystem::path& names,
                               const std::filesystem::path& report, int seconds, int clients,
                               int outstanding) {
  const double cpu_before = server.cpu_ns();
  auto run = base::run(base::Command{.argv = {"/usr/bin/dnsperf", "-s", server.address, "-p", "53",
                                              "-d", names.string(), "-l", std::to_string(seconds),
                                              "-c", std::to_string(clients), "-q",
                                              std::to_string(outstanding), "-t", "5", "-v"},
                                     .out = base::Stdio::file(report)},
                       std::chrono::seconds(seconds + 60));
  const double cpu_ns = server.cpu_ns() - cpu_before;
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "dnsperf against %s failed: %s\n", server.address.c_str(),
                 run ? run->err.c_str() : run.error().message.c_str());
    return std::nullopt;
  }
  std::ifstream in(report);
  std::string line;
  std::vector<double> latencies;
  double noerror = 0, servfail = 0, lost = 0, elapsed = seconds;
  while (std::getline(in, line)) {
    if (line.starts_with("> ")) {
      std::istringstream words(line.substr(2));
      std::string code, word, last;
      words >> code;
      while (words >> word) last = word;
      if (code == "T") {
        ++lost;
        continue;
      }
      latencies.push_back(std::strtod(last.c_str(), nullptr) * 1000);
      if (code == "NOERROR") ++noerror;
      if (code == "SERVFAIL") ++servfail;
    } else if (auto at = line.find("Run time (s):"); at != std::string::npos) {
      elapsed = std::strtod(line.c_str() + at + 13, nullptr);
    }
  }
  std::error_code ignored;
  std::filesystem::remove(report, ignored);
  Figures figures;
  const double answers = static_cast<double>(latencies.size());
  if (elapsed > 0) {
    figures.answers_per_s = answers / elapsed;
    figures.noerror_per_s = noerror / elapsed;
  }
  figures.lost = lost;
  if (answers > 0) {
    figures.servfail_share = servfail / answers;
    figures.cpu_us = cpu_ns / answers / 1000;
    std::sort(latencies.begin(), latencies.end());
    figures.p99_ms = latencies[static_cast<std::size_t>(answers * 0.99)];
  }
  return figures;
}

// Milliseconds from sending `count` queries for distinct names at once to the last answer, and
// how many of them were NOERROR; nothing for answers missing after 5 s.
struct Burst {
  double ms = 0;
  int noerror = 0;
};

Burst burst(const std::string& ip, int count, int round) {
  Burst result;
  auto fd = base::net::bind_udp(base::net::any_ipv4(0), base::net::Blocking::kNonBlocking);
  auto to = base::net::parse_ipv4(ip + ":53");
  if (!fd || !to || !base::net::connect_datagram(fd->get(), *to)) return result;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string name = "burst" + std::to_string(round) + "-" + std::to_string(i) + ".example";
    (void)base::net::send_datagram(fd->get(), make_query(static_cast<std::uint16_t>(i), name));
  }
  std::vector<char> buffer(65536);
  int answered = 0;
  const auto deadline = start + 5s;
  while (answered < count && base::net::wait_readable(fd->get(), deadline)) {
    for (;;) {
      auto received = base::net::receive_datagram(fd->get(), buffer);
      if (!received || !*received) break;
      ++answered;
      if ((*received)->length >= 4 && (static_cast<unsigned char>(buffer[3]) & 0x0f) == 0) {
        ++result.noerror;
      }
    }
  }
  result.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (answered < count) result.ms = -1;
  return result;
}

// True once `ip`:53 answers a query over UDP, asked for at most 10 s.
bool answers(const std::string& ip) {
  for (int i = 0; i < 100; ++i) {
    if (burst(ip, 1, -1 - i).noerror == 1) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--upstream") {
    return serve_upstream(std::chrono::milliseconds(std::atoi(argv[2])));
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  zorv_tun::testing::install_test_identity();
  if (auto entered = zorv_tun::helper::testing::enter_private_network(); !entered.empty()) {
    std::fprintf(stderr, "zorv-bench-dns needs a network namespace of its own (root): %s\n",
                 entered.c_str());
    return 1;
  }
  zorv_sim::testing::SandboxEnv env;
  if (auto started = zorv_tun::helper::macos::dns_forwarder::start(std::nullopt); !started) {
    std::fprintf(stderr, "forwarder: %s\n", started.error().c_str());
    return 1;
  }
  auto dnsmasq = base::Child::spawn(
      base::Command{.argv = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                             "--no-resolv", "--no-hosts", "--user=root", "--pid-file",
                             "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
                             "--server=223.5.5.5", "--cache-size=0", "--dns-forward-max=1000"},
                    .out = base::Stdio::null(),
                    .err = base::Stdio::null()});
  if (!dnsmasq) {
    std::fprintf(stderr, "dnsmasq: %s\n", dnsmasq.error().message.c_str());
    return 1;
  }
  const pid_t dnsmasq_pid = dnsmasq->pid();
  const std::vector<Server> servers = {
      {"forwarder", "127.0.0.2", forwarder_cpu_ns},
      {"dnsmasq", "127.0.0.1", [dnsmasq_pid] { return process_cpu_ns(dnsmasq_pid); }}};

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::optional<base::Child> upstream;
  const auto use_upstream = [&](int delay_ms) {
    upstream.reset();
    upstream =
        base::Child::spawn(base::Command{.argv = {self, "--upstream", std::to_string(delay_ms)},
                                         .out = base::Stdio::null(),
                                         .err = base::Stdio::inherit()})
            .value();
    for (const Server& server : servers) {
      if (!answers(server.address)) {
        std::fprintf(stderr, "%s at %s does not answer\n", server.label, server.address.c_str());
        return false;
      }
    }
    return true;
  };
  auto finish = [&](int code) {
    upstream.reset();
    (void)dnsmasq->kill(SIGTERM);
    (void)dnsmasq->wait();
    zorv_tun::helper::macos::dns_forwarder::stop();
    return code;
  };

  std::string names;
  for (int i = 0; i < 100000; ++i) names += "host" + std::to_string(i) + ".bench.example A\n";
  const auto names_path = env.root() / "names.txt";
  (void)base::write_file(names_path, names);
  const auto report = env.root() / "dnsperf.out";

  struct Scenario {
    int delay_ms;
    int clients;
    int outstanding;
  };
  const Scenario scenarios[] = {{0, 1, 32},   {0, 8, 32},  {0, 64, 64},  {0, 8, 100},
                                {0, 8, 1000}, {30, 8, 32}, {30, 8, 100}, {30, 8, 1000}};
  std::printf("dnsperf, %d s per run, %d rounds, distinct names, same upstream; medians\n", seconds,
              rounds);
  std::printf("%-8s %3s %5s  %-9s %9s %9s %9s %6s %9s %8s\n", "upstream", "cl", "outst", "server",
              "answers/s", "NOERROR/s", "SERVFAIL", "lost", "p99 ms", "cpu us");
  int current_delay = -1;
  for (const Scenario& scenario : scenarios) {
    if (scenario.delay_ms != current_delay) {
      if (!use_upstream(scenario.delay_ms)) return finish(1);
      current_delay = scenario.delay_ms;
      // A short untimed run warms both servers up.
      for (const Server& server : servers) {
        (void)dnsperf(server, names_path, report, 1, 8, 32);
      }
    }
    std::vector<std::vector<Figures>> figures(servers.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < servers.size(); ++k) {
        const std::size_t index = round % 2 ? servers.size() - 1 - k : k;
        auto run = dnsperf(servers[index], names_path, report, seconds, scenario.clients,
                           scenario.outstanding);
        if (!run) return finish(1);
        figures[index].push_back(*run);
      }
    }
    for (std::size_t index = 0; index < servers.size(); ++index) {
      const auto pick = [&](double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : figures[index]) values.push_back(f.*field);
        return median(values);
      };
      std::printf("%-8s %3d %5d  %-9s %9.0f %9.0f %8.1f%% %6.0f %9.2f %8.1f\n",
                  scenario.delay_ms ? (std::to_string(scenario.delay_ms) + " ms").c_str() : "fast",
                  scenario.clients, scenario.outstanding, servers[index].label,
                  pick(&Figures::answers_per_s), pick(&Figures::noerror_per_s),
                  pick(&Figures::servfail_share) * 100, pick(&Figures::lost),
                  pick(&Figures::p99_ms), pick(&Figures::cpu_us));
    }
    std::fflush(stdout);
  }

  // Bursts below the forwarder's cap to the delayed upstream.
  if (current_delay != 30 && !use_upstream(30)) return finish(1);
  constexpr int kBurst = 60;
  constexpr int kBursts = 10;
  std::printf("bursts of %d queries to the 30 ms upstream, median of %d\n", kBurst, kBursts);
  for (std::size_t index = 0; index < servers.size(); ++index) {
    std::vector<double> ms;
    int noerror = 0;
    for (int i = 0; i < kBursts; ++i) {
      const Burst b = burst(servers[index].address, kBurst, i * 2 + static_cast<int>(index));
      ms.push_back(b.ms);
      noerror += b.noerror;
    }
    std::printf("  %-9s %7.1f ms to the last answer, %d of %d NOERROR\n", servers[index].label,
                median(ms), noerror, kBurst * kBursts);
  }
  return finish(0);
}
