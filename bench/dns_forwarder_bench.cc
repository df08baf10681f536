// Measures the helper's DNS forwarder against dnsmasq with dnsperf, on loopback inside a network
// namespace of its own: both forward to the same fake upstream on the public resolver's address
// (a loopback address in that namespace), dnsmasq with its cache off, and dnsperf asks each the
// same distinct names with the same settings. Nothing leaves the namespace.
//
//   zorv-bench-dns [SECONDS] [OUTSTANDING] [ROUNDS]
//   (as root, from the build folder; default 10 s, 32 outstanding, 3 rounds)
//
// Fairness: both servers are first asked until they answer and then warmed up with a short
// untimed run; each round then measures both, alternating which goes first, so that a change in
// the machine's load falls on both alike. The fake upstream asked directly is measured in every
// round as well: it is the ceiling both servers share. The medians of the rounds and their ratio
// are printed last, with the CPU time each server spends per query, which a busy machine
// disturbs far less than the rates. OUTSTANDING stays below the forwarder's 64 queries in
// progress, beyond which it answers SERVFAIL at once by design; with only a few outstanding,
// dnsperf's own pacing rather than the servers sets the rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "helper/dns/forwarder.h"
#include "helper/dns/testing/dns_testing.h"
#include "sim/testing/sandbox.h"
#include "tun/testing/test_identity.h"

namespace {

using namespace std::chrono_literals;

struct Figures {
  double qps = 0;
  double latency_ms = 0;
  double completed = 0;
  std::string lost;
  // The server's own CPU time per answered query.
  double cpu_us = 0;
};

struct Target {
  const char* label;
  std::string address;
  // CPU time of the server answering at `address`, in nanoseconds so far.
  std::function<double()> cpu_ns;
  std::vector<Figures> rounds;
};

std::optional<double> number_after(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

std::optional<Figures> dnsperf(const std::string& server, const std::filesystem::path& names,
                               int seconds, int outstanding) {
  auto run = base::run(base::Command{.argv = {"/usr/bin/dnsperf", "-s", server, "-p", "53", "-d",
                                              names.string(), "-l", std::to_string(seconds), "-q",
                                              std::to_string(outstanding), "-t", "5"}},
                       std::chrono::seconds(seconds + 60));
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "dnsperf against %s failed: %s\n", server.c_str(),
                 run ? run->err.c_str() : run.error().message.c_str());
    return std::nullopt;
  }
  Figures figures;
  figures.qps = number_after(run->out, "Queries per second:").value_or(0);
  figures.latency_ms = number_after(run->out, "Average Latency (s):").value_or(0) * 1000;
  figures.completed = number_after(run->out, "Queries completed:").value_or(0);
  const std::size_t lost = run->out.find("Queries lost:");
  if (lost != std::string::npos) {
    figures.lost = run->out.substr(lost, run->out.find('\n', lost) - lost);
  }
  return figures;
}

// True once `ip`:53 answers a query over UDP, asked every 100 ms for at most 10 s.
bool answers(const std::string& ip) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  timeval wait{0, 100'000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
  const std::string query = zorv_tun::helper::testing::make_query(1, "ready.bench.example");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    char answer[512];
    (void)::send(fd.get(), query.data(), query.size(), 0);
    if (::recv(fd.get(), answer, sizeof answer, 0) > 0) return true;
  }
  return false;
}

// CPU time of this process: the forwarder and the fake upstream.
double own_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// CPU time of another process's threads, from the scheduler's own accounting.
double process_cpu_ns(pid_t pid) {
  double total = 0;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    if (auto text = base::read_file(task.path() / "schedstat"))
      total += std::strtod(text->c_str(), nullptr);
  }
  return total;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int outstanding = argc > 2 ? std::max(1, std::atoi(argv[2])) : 32;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  zorv_tun::testing::install_test_identity();
  if (auto entered = zorv_tun::helper::testing::enter_private_network(); !entered.empty()) {
    std::fprintf(stderr, "zorv-bench-dns needs a network namespace of its own (root): %s\n",
                 entered.c_str());
    return 1;
  }
  zorv_sim::testing::SandboxEnv env;
  zorv_tun::helper::testing::FakeUpstream upstream("223.5.5.5");
  if (!upstream.ok()) {
    std::fprintf(stderr, "cannot bind the fake upstream\n");
    return 1;
  }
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
  auto finish = [&] {
    (void)dnsmasq->kill(SIGTERM);
    (void)dnsmasq->wait();
    zorv_tun::helper::macos::dns_forwarder::stop();
  };

  // This process's CPU time is the forwarder's plus the fake upstream's; the fake upstream's
  // share is taken out with its cost per query from the round in which it is asked alone.
  const pid_t dnsmasq_pid = dnsmasq->pid();
  std::vector<Target> targets = {
      {"forwarder", "127.0.0.2", own_cpu_ns, {}},
      {"dnsmasq", "127.0.0.1", [dnsmasq_pid] { return process_cpu_ns(dnsmasq_pid); }, {}},
      {"upstream alone", "223.5.5.5", own_cpu_ns, {}}};
  for (const Target& target : targets) {
    if (!answers(target.address)) {
      std::fprintf(stderr, "%s at %s does not answer\n", target.label, target.address.c_str());
      finish();
      return 1;
    }
  }

  std::string names;
  for (int i = 0; i < 100000; ++i) names += "host" + std::to_string(i) + ".bench.example A\n";
  const auto names_path = env.root() / "names.txt";
  (void)base::write_file(names_path, names);

  for (const Target& target : targets) {
    if (!dnsperf(target.address, names_path, 2, outstanding)) {
      finish();
      return 1;
    }
  }
  std::printf("dnsperf, %d s, %d outstanding, distinct names, same fake upstream, %d rounds\n",
              seconds, outstanding, rounds);
  for (int round = 0; round < rounds; ++round) {
    // The two servers swap places every round; the ceiling is measured between them.
    const std::size_t order[2][3] = {{0, 2, 1}, {1, 2, 0}};
    for (std::size_t index : order[round % 2]) {
      Target& target = targets[index];
      const double cpu_before = target.cpu_ns();
      auto figures = dnsperf(target.address, names_path, seconds, outstanding);
      if (!figures) {
        finish();
        return 1;
      }
      if (figures->completed > 0) {
        figures->cpu_us = (target.cpu_ns() - cpu_before) / figures->completed / 1000;
      }
      target.rounds.push_back(*figures);
      std::printf("  round %d  %-15s %9.0f q/s  avg latency %7.3f ms  %s\n", round + 1,
                  target.label, figures->qps, figures->latency_ms, figures->lost.c_str());
      std::fflush(stdout);
    }
  }
  finish();

  auto medians = [](const Target& target) {
    std::vector<double> qps, latency;
    for (const Figures& f : target.rounds) {
      qps.push_back(f.qps);
      latency.push_back(f.latency_ms);
    }
    return std::pair{median(qps), median(latency)};
  };
  std::printf("medians\n");
  for (const Target& target : targets) {
    const auto [qps, latency] = medians(target);
    std::printf("  %-15s %9.0f q/s  avg latency %7.3f ms\n", target.label, qps, latency);
  }
  // The fake upstream's CPU per query, measured alone, taken out of the forwarder's rounds.
  std::vector<double> upstream_cpu, forwarder_cpu, dnsmasq_cpu;
  for (const Figures& f : targets[2].rounds) upstream_cpu.push_back(f.cpu_us);
  const double upstream_share = median(upstream_cpu);
  for (const Figures& f : targets[0].rounds) forwarder_cpu.push_back(f.cpu_us - upstream_share);
  for (const Figures& f : targets[1].rounds) dnsmasq_cpu.push_back(f.cpu_us);
  std::printf("  cpu per query: forwarder %.1f us, dnsmasq %.1f us, fake upstream %.1f us\n",
              median(forwarder_cpu), median(dnsmasq_cpu), upstream_share);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < targets[0].rounds.size(); ++i) {
    if (targets[1].rounds[i].qps > 0) {
      ratios.push_back(targets[0].rounds[i].qps / targets[1].rounds[i].qps);
    }
  }
  std::printf("  ratio forwarder/dnsmasq: %.2f (median of the rounds' queries per second ratios)\n",
              median(ratios));
  return 0;
}
