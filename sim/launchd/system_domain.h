// The launchd stand-in's system domain: one daemon process per sandbox that holds the
// listening socket of every loaded system job with a Mach service ("launchd.json",
// domain "system", field "mach_services") and starts the job as root on the first connection
// to it, handing it the listening socket as its standard input (platform/xpc.h,
// ZORV_XPC_LISTEN_FD=0), with the job's "arguments" after the program. It runs only signed
// code as root: the program's signature is checked before the start and the running
// process's executable after it, and each running job has a launch record (platform/
// codesign.h) through which any process learns the job's code identity. After any exit
// of the job (75 included) the next connection starts it again. `launchctl kickstart -k`
// asks it, through the job's "kick_token", to start the job at once. It records the job's
// "pid", "run_token" and "last_exit_status" as the per-user jobs do, so `launchctl print`
// reports "state = running" or "state = not running". The daemon ends, stopping its jobs,
// on SIGTERM and when the sandbox's state folder disappears, even when a late write makes it
// anew.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorv_sim::launchd {

// The entry of job `label` in `domain` ("system" or "gui/<uid>") of the state "launchd.json",
// or nullptr when there is none or only a damaged one (platform/launchd_job.h). Never throws.
base::json* job_in(base::json& state, std::string_view domain, std::string_view label);

// "zorv-launchd daemon": the daemon's main loop; returns at once when another daemon of the
// same sandbox runs.
int daemon_main();

// "zorv-launchd exec-traced PROGRAM ARGS...": what the daemon starts for a job. Asks to be
// traced by the daemon and runs PROGRAM, so that the kernel stops it at the exec, before any
// of its code has run, until the daemon has checked the image that is to run. Returns only
// when that fails.
int exec_traced(const std::vector<std::string>& argv);

// Starts the daemon of the current sandbox (detached) unless one runs.
void ensure_daemon_running();

// "zorv-launchd stop": ends the daemon of the current sandbox, if one runs, and waits until it
// has stopped its jobs and ended; one that does not end within 30 s is killed (its jobs then
// stay). Returns 0 once no daemon runs, 1 when one still does.
int stop_daemon();

}  // namespace zorv_sim::launchd
