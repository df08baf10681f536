/*
 * Answers service-management calls from a JSON state file shared with the launchd simulator.
 * Registering reads a plist from the bundle, checks it and records a job under the user's or the
 * "system" domain; the status and unregister calls find that record again by the label taken from
 * the plist name. State is read and changed through update_launchd_state, which writes only when
 * something changed. A knob file can name the bundle, force statuses and errors, or hold back
 * loading. Registering a daemon that loads also waits, up to a limit, for its socket to listen.
 */
#include "platform/service_management.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/fsutil.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "platform/launchd_job.h"

namespace platform::service_management {

namespace {

constexpr std::string_view kStateDir = "/var/db/zorv-standin";

std::filesystem::path state_dir() { return base::sandbox::system_path(kStateDir); }

// Knobs are read from disk at each call, so a test can change them between calls. A missing or
// malformed file gives an empty object, which leaves every knob at its default.
base::json read_knobs() {
  auto text = base::read_file(state_dir() / "knobs" / fmt::format("{}.json", kKnobName));
  if (!text) return base::json::object();
  auto value = base::parse_json(*text);
  if (!value || !value->is_object()) return base::json::object();
  return *value;
}

// Has to give the same label as label_of in privilege_agent.cc: jobs are recorded under this one
// and looked up through launchctl by that one.
std::string label_of(std::string_view plist_name) {
  constexpr std::string_view kSuffix = ".plist";
  if (plist_name.ends_with(kSuffix)) plist_name.remove_suffix(kSuffix.size());
  return std::string(plist_name);
}

struct Bundle {
  std::filesystem::path root;      // the ".app" folder
  std::filesystem::path contents;  // its "Contents"
};

// The bundle of the running application; the knob "bundle" names another one (tests run
// from outside any bundle).
base::Result<Bundle> running_bundle() {
  if (auto knob = base::member_as<std::string>(read_knobs(), "bundle")) {
    const std::filesystem::path root = std::move(*knob);
    return Bundle{root, root / "Contents"};
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(base::Error::from_errno(ec.value(), "read /proc/self/exe"));
  // From "/A/x.app/Contents/MacOS/tool", two steps up give "/A/x.app/Contents" and a third gives
  // the ".app" folder. The folder names are not checked here.
  const auto contents = exe.parent_path().parent_path();
  return Bundle{contents.parent_path(), contents};
}

// The text of the <string> that follows <key>name</key> in a property list.
std::string plist_string(const std::string& plist, std::string_view name) {
  // This is a plain text search, so it needs an XML plist with the value right after its key. A
  // missing key or value gives an empty string, which the register calls refuse where they need
  // it.
  const std::string key = fmt::format("<key>{}</key>", name);
  auto at = plist.find(key);
  if (at == std::string::npos) return {};
  at = plist.find("<string>", at + key.size());
  if (at == std::string::npos) return {};
  // 8 is the length of "<string>", so `at` now points to the first character of the value.
  at += 8;
  const auto end = plist.find("</string>", at);
  if (end == std::string::npos) return {};
  return plist.substr(at, end - at);
}

// The job's entry in `state` (an object), or nullptr when it has none or only a damaged one
// (launchd_job::sound), which the next registration replaces.
base::json* job_entry(base::json& state, const std::string& label,
                      const std::string& domain_name = user_domain()) {
  // Levels that are missing or of the wrong type are made empty objects, so even a lookup can
  // change `state`. Callers can index both levels afterwards without meeting another type.
  auto& domains = state["domains"];
  if (!domains.is_object()) domains = base::json::object();
  auto& domain = domains[domain_name];
  if (!domain.is_object()) domain = base::json::object();
  auto it = domain.find(label);
  // The pointer leads into `state` itself: writes through it change the state, and it must not be
  // kept once the state is gone.
  return it == domain.end() || !launchd_job::sound(*it) ? nullptr : &*it;
}

// A job's entry once registered from `plist_path` to run `program`: what launchd records of a
// registration, over what `entry` (the job's earlier entry, or nullptr) held.
base::json registered_job(const base::json* entry, const std::filesystem::path& plist_path,
                          const std::filesystem::path& program, bool approval, bool loads) {
  // Starting from the earlier entry keeps the members not set below, such as "run_token" or the
  // pid of a job that is still running.
  base::json fresh = entry != nullptr ? *entry : base::json::object();
  fresh["plist"] = base::sandbox::mac_path(plist_path).string();
  fresh["program"] = base::sandbox::mac_path(program).string();
  // "exec_path" is the path inside the sandbox that can really be run, while "plist" and "program"
  // are kept as macOS paths.
  fresh["exec_path"] = program.string();
  fresh["registered"] = true;
  fresh["status"] = approval ? kRequiresApproval : kEnabled;
  fresh["loaded"] = loads;
  // Null stands for no process; an earlier pid is left alone, so registering again does not lose
  // track of a running job.
  if (!fresh.contains("pid")) fresh["pid"] = nullptr;
  return fresh;
}

bool knob_flag(const base::json& knobs, std::string_view name) {
  return base::member_as<bool>(knobs, name).value_or(false);
}

bool plist_in_bundle(std::string_view plist_name, std::string_view folder = "LaunchAgents") {
  auto bundle = running_bundle();
  if (!bundle) return false;
  std::error_code ec;
  // The error code overload does not throw; a path that cannot be examined counts as absent.
  return std::filesystem::is_regular_file(bundle->contents / "Library" / folder / plist_name, ec);
}

constexpr std::string_view kSystemDomain = "system";
constexpr auto kSocketWait = std::chrono::seconds(5);

// A refusal the knob `name` asks for; a member of the wrong type keeps its default.
std::optional<ServiceError> knob_error(const base::json& knobs, const char* name) {
  const base::json* error = base::find_member(knobs, name);
  // An empty object is still a refusal, with the default domain, code 1 and an empty description;
  // only a missing member or a non-object means none.
  if (error == nullptr || !error->is_object()) return std::nullopt;
  return ServiceError{
      base::member_as<std::string>(*error, "domain").value_or(std::string(kErrorDomain)),
      base::member_as<std::int64_t>(*error, "code").value_or(1),
      base::member_as<std::string>(*error, "description").value_or("")};
}

ServiceError service_error(std::int64_t code, std::string description) {
  return ServiceError{std::string(kErrorDomain), code, std::move(description)};
}

// Starts the launchd stand-in's daemon (through the simulator program behind launchctl) and
// waits until it listens on the service's socket.
void wait_for_service_socket(const std::string& service) {
  std::error_code ec;
  // The sandbox's launchctl is a link to the simulator program, which is run here by its real
  // path. If it is not a link there is no daemon to start, and the wait is skipped.
  const auto sim = std::filesystem::read_symlink(base::sandbox::system_path("/bin/launchctl"), ec);
  if (ec) return;
  base::Command command;
  command.argv = {sim.string(), "zorv-launchd", "ensure"};
  (void)base::run(command);
  const auto listening =
      base::sandbox::system_path("/var/run/zorv-xpc") / launchd_job::listening_marker(service);
  // The wait ends quietly after five seconds, since the registration is already recorded by then.
  // A steady clock keeps the limit right when the system time changes.
  const auto deadline = std::chrono::steady_clock::now() + kSocketWait;
  while (!std::filesystem::exists(listening, ec) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The lock is apart from the state file because a write may replace that file, and a lock on the
// replaced one would no longer keep anyone out.
std::filesystem::path lock_path() { return state_dir() / fmt::format("{}.lock", kStateName); }
std::filesystem::path state_path() { return state_dir() / fmt::format("{}.json", kStateName); }

}  // namespace

std::string user_domain() { return fmt::format("gui/{}", ::getuid()); }

base::Result<base::json> read_launchd_state() {
  base::json state;
  // The change only copies, so the state stays equal to what was read and nothing is written.
  TRY_VOID(update_launchd_state([&](base::json& current) { state = current; }));
  return state;
}

base::Result<void> update_launchd_state(const std::function<void(base::json& state)>& change) {
  // The sandbox's set-up lays out the state folder; it is never made here, or a write that
  // lands after the sandbox was removed would make the sandbox anew and leave it behind.
  // A user outside the administrators' group may read the jobs but not change them, nor lock
  // them against those who may: a read needs no lock, as writers replace the file whole or
  // rewrite it under the lock.
  auto lock = base::open_fd(lock_path(), O_RDWR | O_CREAT, 0600);
  // Being denied the lock is not yet an error: a call that changes nothing can still succeed.
  // Other failures to open it end the call.
  if (!lock && lock.error().kind != base::ErrorKind::kPermissionDenied) {
    return base::fail(lock.error());
  }
  if (lock) TRY_VOID(base::lock_exclusive(lock->get(), base::LockMode::kBlocking));
  // A missing file, malformed text or a value that is not an object all start from an empty
  // object, so `change` can rely on getting one.
  base::json state = base::json::object();
  if (auto text = base::read_file(state_path())) {
    if (auto value = base::parse_json(*text); value && value->is_object()) state = *value;
  } else if (text.error().kind != base::ErrorKind::kNotFound) {
    return base::fail(text.error());
  }
  // The copy is what shows whether `change` altered anything. Equal states skip the write, and so
  // a user who may only read gets through.
  const base::json before = state;
  change(state);
  if (state == before) return {};
  // A real change without the lock is refused with the error from opening it. By now `change` has
  // run, so what it stored in its captures is set even though the call fails.
  if (!lock) return base::fail(lock.error());
  const std::string bytes = TRY(base::dump_pretty(state));
  return zorv_cli_lib::fsutil::write_shared(state_path(), bytes, 0644);
}

bool available() { return !knob_flag(read_knobs(), "unavailable"); }

int agent_status(std::string_view plist_name) {
  // The forced number is returned as it is, even one that matches no known status, such as 7.
  if (auto knob = base::member_as<int>(read_knobs(), "status")) return *knob;
  // This is the answer when no registered job is recorded: the plist is either there to be
  // registered or missing. It also stands when the state cannot be read, as the update's result is
  // dropped.
  int status = plist_in_bundle(plist_name) ? kNotRegistered : kNotFound;
  const std::string label = label_of(plist_name);
  (void)update_launchd_state([&](base::json& state) {
    const base::json* entry = job_entry(state, label);
    // An unregistered job keeps its record with "registered" false, so the record alone is not
    // enough.
    if (entry != nullptr && knob_flag(*entry, "registered")) {
      status = base::member_as<int>(*entry, "status").value_or(kEnabled);
    }
  });
  return status;
}

base::Result<void, std::string> register_agent(std::string_view plist_name) {
  const auto knobs = read_knobs();
  if (auto error = base::member_as<std::string>(knobs, "register_error")) {
    return base::fail(std::move(*error));
  }
  auto bundle = running_bundle();
  if (!bundle) return base::fail(bundle.error().message);
  const auto plist_path = bundle->contents / "Library" / "LaunchAgents" / plist_name;
  auto plist = base::read_file(plist_path);
  if (!plist)
    return base::fail(
        std::string("The operation couldn’t be completed. No such file or directory"));
  const std::string label = plist_string(*plist, "Label");
  std::filesystem::path program;
  // "BundleProgram" is relative to the ".app" folder and goes first; "Program" is an absolute
  // macOS path and is mapped into the sandbox.
  if (auto relative = plist_string(*plist, "BundleProgram"); !relative.empty()) {
    program = bundle->root / relative;
  } else if (auto absolute = plist_string(*plist, "Program"); !absolute.empty()) {
    program = base::sandbox::system_path(absolute);
  }
  // The label must equal the plist name without ".plist", because later calls have only that name
  // to find the job by.
  if (label.empty() || label != label_of(plist_name) || program.empty()) {
    return base::fail(std::string("The operation couldn’t be completed. Invalid property list"));
  }
  const bool approval = knob_flag(knobs, "requires_approval");
  // A job awaiting approval is never loaded. The knob "no_load" gives the other odd case: enabled,
  // yet missing from launchd.
  const bool loads = !approval && !knob_flag(knobs, "no_load");
  auto updated = update_launchd_state([&](base::json& state) {
    base::json fresh =
        registered_job(job_entry(state, label), plist_path, program, approval, loads);
    // The new record is finished before it is put in place, as it is built from the entry it
    // replaces.
    state["domains"][user_domain()][label] = std::move(fresh);
  });
  if (!updated) return base::fail(updated.error().message);
  return {};
}

base::Result<void, std::string> unregister_agent(std::string_view plist_name) {
  if (auto error = base::member_as<std::string>(read_knobs(), "unregister_error")) {
    return base::fail(std::move(*error));
  }
  const std::string label = label_of(plist_name);
  auto updated = update_launchd_state([&](base::json& state) {
    base::json* entry = job_entry(state, label);
    // A job that was never recorded is left so, and the call still succeeds.
    if (entry == nullptr) return;
    // Unregistering an agent also removes its job from launchd, which stops a running one.
    if (auto pid = base::member_as<int>(*entry, "pid")) ::kill(*pid, SIGTERM);
    (*entry)["registered"] = false;
    (*entry)["loaded"] = false;
    (*entry)["status"] = kNotRegistered;
  });
  if (!updated) return base::fail(updated.error().message);
  return {};
}

int daemon_status(std::string_view plist_name) {
  if (auto knob = base::member_as<int>(read_knobs(), "daemon_status")) return *knob;
  int status = plist_in_bundle(plist_name, "LaunchDaemons") ? kNotRegistered : kNotFound;
  const std::string label = label_of(plist_name);
  (void)update_launchd_state([&](base::json& state) {
    // Daemons live in the "system" domain and agents under "gui/<uid>", so the same label can
    // exist in both without clashing.
    const base::json* entry = job_entry(state, label, std::string(kSystemDomain));
    if (entry != nullptr && knob_flag(*entry, "registered")) {
      status = base::member_as<int>(*entry, "status").value_or(kEnabled);
    }
  });
  return status;
}

base::Result<void, ServiceError> register_daemon(std::string_view plist_name) {
  const auto knobs = read_knobs();
  auto knobbed = knob_error(knobs, "daemon_register_error");
  // A refusal that the system reports although it did register the job ("still_registers").
  const bool registers_anyway =
      knobbed && knob_flag(knobs["daemon_register_error"], "still_registers");
  // A plain refusal ends here with no job recorded. With "still_registers" the error is held back
  // until the job is registered, and returned at the very end.
  if (knobbed && !registers_anyway) return base::fail(*knobbed);
  auto bundle = running_bundle();
  if (!bundle) return base::fail(service_error(1, bundle.error().message));
  const auto plist_path = bundle->contents / "Library" / "LaunchDaemons" / plist_name;
  auto plist = base::read_file(plist_path);
  if (!plist) {
    return base::fail(service_error(
        3, "The operation couldn’t be completed. (SMAppServiceErrorDomain error 3.)"));
  }
  const std::string label = plist_string(*plist, "Label");
  const std::string relative = plist_string(*plist, "BundleProgram");
  // A daemon has to name its program by "BundleProgram"; unlike for an agent, "Program" is not
  // read.
  if (label.empty() || label != label_of(plist_name) || relative.empty()) {
    return base::fail(service_error(
        22, "The operation couldn’t be completed. (SMAppServiceErrorDomain error 22.)"));
  }
  const std::filesystem::path program = bundle->root / relative;
  const bool approval = knob_flag(knobs, "requires_approval");
  const bool loads = !approval && !knob_flag(knobs, "no_load");
  auto updated = update_launchd_state([&](base::json& state) {
    base::json fresh = registered_job(job_entry(state, label, std::string(kSystemDomain)),
                                      plist_path, program, approval, loads);
    // The daemon offers one service, named like its label, which is also the name the socket wait
    // below looks for.
    fresh["mach_services"] = base::json::array({label});
    state["domains"][std::string(kSystemDomain)][label] = std::move(fresh);
  });
  if (!updated) return base::fail(service_error(1, updated.error().message));
  // Only a job that loads will ever listen; for the others the wait would just run out. It comes
  // after the update has returned and let go of the lock, so the launchd programs can use the
  // state meanwhile.
  if (loads) wait_for_service_socket(label);
  if (registers_anyway) return base::fail(*knobbed);
  return {};
}

base::Result<void, ServiceError> unregister_daemon(std::string_view plist_name) {
  const auto knobs = read_knobs();
  if (auto error = knob_error(knobs, "daemon_unregister_error")) return base::fail(*error);
  const std::string label = label_of(plist_name);
  // launchd stops the running job and closes its socket when it sees the job unloaded.
  auto updated = update_launchd_state([&](base::json& state) {
    base::json* entry = job_entry(state, label, std::string(kSystemDomain));
    // Unregistering a daemon with no record changes nothing and succeeds.
    if (entry == nullptr) return;
    (*entry)["registered"] = false;
    (*entry)["loaded"] = false;
    (*entry)["status"] = kNotRegistered;
  });
  if (!updated) return base::fail(service_error(1, updated.error().message));
  return {};
}

std::filesystem::path main_bundle_path() {
  if (auto knob = base::member_as<std::string>(read_knobs(), "bundle")) return *knob;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto folder = exe.parent_path();
  // Inside a bundle the result is the ".app" folder: "/A/x.app/Contents/MacOS/tool" gives
  // "/A/x.app". Elsewhere it is the program's own folder, so "/usr/bin/tool" gives "/usr/bin".
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
    return folder.parent_path().parent_path();
  }
  return folder;
}

void open_login_items() {
  (void)update_launchd_state([](base::json& state) {
    // The count in the state is the only effect, so a test can see that the call was made. A
    // missing or mistyped count starts from 0, and the first call writes 1.
    state["login_items_opened"] =
        base::member_as<std::int64_t>(state, "login_items_opened").value_or(0) + 1;
  });
}

}  // namespace platform::service_management
