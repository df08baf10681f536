// Measures the helper's DNS forwarder against dnsmasq with dnsperf, in one run, on loopback
// inside a network namespace of its own: both forward to the same fake upstream on the public
// resolver's address (a loopback address in that namespace), dnsmasq with its cache off, and
// dnsperf asks each the same distinct names. Prints queries per second and average latency of
// both and their ratio. Nothing leaves the namespace.
//
//   zorv-bench-dns [SECONDS] [OUTSTANDING]    (as root, from the build folder; default 10 s, 32)
// OUTSTANDING stays below the forwarder's 64 queries in progress, beyond which it answers
// SERVFAIL at once by design.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "helper/dns/forwarder.h"
#include "helper/dns/testing/dns_testing.h"
#include "sim/testing/sandbox.h"

namespace {

using namespace std::chrono_literals;

struct Figures {
  double qps = 0;
  double latency_ms = 0;
  std::string lost;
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
  const std::size_t lost = run->out.find("Queries lost:");
  if (lost != std::string::npos) {
    figures.lost = run->out.substr(lost, run->out.find('\n', lost) - lost);
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int outstanding = argc > 2 ? std::atoi(argv[2]) : 32;
  zorv_tun::helper::testing::install_helper_identity();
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
  auto dnsmasq = base::Child::spawn(base::Command{
      .argv = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
               "--no-hosts", "--user=root", "--pid-file", "--listen-address=127.0.0.1",
               "--bind-interfaces", "--port=53", "--server=223.5.5.5", "--cache-size=0",
               "--dns-forward-max=1000"},
      .out = base::Stdio::null(),
      .err = base::Stdio::null()});
  if (!dnsmasq) {
    std::fprintf(stderr, "dnsmasq: %s\n", dnsmasq.error().message.c_str());
    return 1;
  }
  std::this_thread::sleep_for(500ms);  // dnsmasq binds before it answers; no answer is lost

  std::string names;
  for (int i = 0; i < 100000; ++i) names += "host" + std::to_string(i) + ".bench.example A\n";
  const auto names_path = env.root() / "names.txt";
  (void)base::write_file(names_path, names);

  const auto forwarder = dnsperf("127.0.0.2", names_path, seconds, outstanding);
  const auto reference = dnsperf("127.0.0.1", names_path, seconds, outstanding);
  (void)dnsmasq->kill(SIGTERM);
  (void)dnsmasq->wait();
  zorv_tun::helper::macos::dns_forwarder::stop();
  if (!forwarder || !reference) return 1;

  std::printf("dnsperf, %d s, %d outstanding, distinct names, same fake upstream\n", seconds,
              outstanding);
  std::printf("  forwarder  %10.0f q/s  avg latency %7.3f ms  %s\n", forwarder->qps,
              forwarder->latency_ms, forwarder->lost.c_str());
  std::printf("  dnsmasq    %10.0f q/s  avg latency %7.3f ms  %s\n", reference->qps,
              reference->latency_ms, reference->lost.c_str());
  std::printf("  ratio forwarder/dnsmasq: %.2f (queries per second)\n",
              reference->qps > 0 ? forwarder->qps / reference->qps : 0.0);
  return 0;
}
