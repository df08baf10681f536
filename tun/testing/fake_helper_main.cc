// zorv-fake-helper: the scripted helper as a program (see fake_helper.h). launchd's stand-in
// starts it on the helper's service socket; it serves until SIGTERM. The knob "run_as_uid"
// makes it give up root after it has its socket, to play a helper that is not root.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "sim/sim.h"
#include "tun/testing/fake_helper.h"

namespace {

int serve() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const base::json knobs = zorv_sim::read_knobs("fake-helper");
  auto drop_root = [&]() -> base::Result<void> {
    if (!knobs.contains("run_as_uid") || !knobs["run_as_uid"].is_number_integer()) return {};
    const auto uid = knobs["run_as_uid"].get<uid_t>();
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      return base::fail(base::Error::from_errno(errno, "setresuid"));
    }
    return {};
  };
  auto helper = zorv_tun::testing::FakeHelper::start(
      "com.zorv.cli.helper", zorv_tun::testing::FakeHelper::Restart::kExits, drop_root);
  if (!helper) {
    std::fprintf(stderr, "zorv-fake-helper: %s\n", helper.error().message.c_str());
    return 3;
  }
  int signal = 0;
  sigwait(&stop, &signal);
  (*helper)->shutdown();
  return 0;
}

}  // namespace

int main() {
  // A library that throws (the knob file's JSON, allocation) fails the start like any other
  // failure to start.
  try {
    return serve();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zorv-fake-helper: %s\n", error.what());
    return 3;
  }
}
