/*
 * Builds the folder tree of a simulated Mac under a given root and sets who may change what in it.
 * `lay_out_sandbox` creates the folders, links the tool paths, mirrors the application bundle,
 * copies the signature anchor and writes the starting states as JSON files; it ends by calling
 * `apply_permissions`, which expects that tree to exist. Steps report failure through
 * `base::Result`, and the first failure ends the run, leaving what was already made in place.
 * Ownership changes take effect only when the process runs as root; otherwise just the modes are
 * set.
 */
#include "sim/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "sim/net_state.h"

namespace zorv_sim {

namespace {

namespace fs = std::filesystem;

// Keeps only the number of the code and reads it as an errno, which holds for the codes that
// std::filesystem reports on POSIX systems.
base::Error fs_error(const std::string& what, const std::error_code& ec) {
  return base::Error::from_errno(ec.value(), what);
}

// Real tools of this machine that print what the macOS ones print for the forms used.
const std::vector<std::pair<std::string, std::string>>& real_tool_links() {
  static const std::vector<std::pair<std::string, std::string>> links = {
      {"/bin/ps", "/bin/ps"},
      {"/usr/bin/pgrep", "/usr/bin/pgrep"},
  };
  return links;
}

// The simulators' state on a fresh sandbox: a plausible Mac.
std::vector<std::pair<std::string, base::json>> initial_states() {
  // The first member of a pair becomes the file name: "ioreg" ends up as
  // var/db/zorv-standin/ioreg.json.
  std::vector<std::pair<std::string, base::json>> states;
  states.emplace_back("ioreg", base::json{{"model", "MacBookPro16,1"},
                                          {"platform_uuid", "4B1D5C2E-7A3F-5D8E-9C1B-2E3F4A5B6C7D"},
                                          {"serial_number", "C02XXXXXXXXX"}});
  // Proxy settings per network service; "Thunderbolt Bridge" is disabled, as on many Macs.
  auto proxy_off = [] {
    return base::json{{"enabled", false}, {"server", ""}, {"port", 0}, {"authenticated", false}};
  };
  auto service = [&](const char* name, bool enabled) {
    return base::json{
        {"name", name},         {"enabled", enabled},
        {"web", proxy_off()},   {"secure", proxy_off()},
        {"socks", proxy_off()}, {"auto_proxy", {{"enabled", false}, {"url", nullptr}}}};
  };
  states.emplace_back("networksetup",
                      base::json{{"services",
                                  {service("Wi-Fi", true), service("Ethernet", true),
                                   service("Thunderbolt Bridge", false)}}});
  // launchd jobs by domain; per-user agents appear when they are registered.
  states.emplace_back("launchd", base::json{{"domains", base::json::object()}});
  // The dynamic store: Wi-Fi is the primary service with its own DNS servers, Ethernet is
  // not connected.
  const std::string wifi = "5E1D2F6A-3B4C-4D5E-8F90-A1B2C3D4E5F6";
  const std::string ethernet = "0C9B8A7D-6E5F-4A3B-9C2D-1E0F9A8B7C6D";
  base::json store = base::json::object();
  // `PrimaryService` holds the same id that the keys below are built from, so a reader can go from
  // here to "State:/Network/Service/<id>/DNS". The two must stay equal, or the primary service has
  // no addresses or DNS servers.
  store["State:/Network/Global/IPv4"] = {
      {"PrimaryInterface", "en0"}, {"PrimaryService", wifi}, {"Router", "192.168.1.1"}};
  store["State:/Network/Service/" + wifi + "/DNS"] = {
      {"SearchDomains", {"lan"}}, {"ServerAddresses", {"192.168.1.1", "8.8.8.8"}}};
  store["State:/Network/Service/" + wifi + "/IPv4"] = {{"Addresses", {"192.168.1.23"}},
                                                       {"ConfirmedInterfaceName", "en0"},
                                                       {"InterfaceName", "en0"},
                                                       {"Router", "192.168.1.1"},
                                                       {"SubnetMasks", {"255.255.255.0"}}};
  store["Setup:/Network/Service/" + wifi] = {{"UserDefinedName", "Wi-Fi"}};
  // Ethernet gets a "Setup:" entry but no "State:" ones: it is configured, yet has no address,
  // which is how the store shows it as not connected.
  store["Setup:/Network/Service/" + ethernet] = {{"UserDefinedName", "Ethernet"}};
  states.emplace_back("scutil", base::json{{"store", store}});
  states.emplace_back("net", initial_net_state());
  states.emplace_back("killall",
                      base::json{{"processes", {"launchd", "configd", "mDNSResponder", "Finder"}}});
  return states;
}

// Mirrors the bundle with hard links (copies across file systems), so that a program started
// from inside the sandbox sees its own path there, as /proc/<pid>/exe reports it.
base::Result<void> mirror_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return base::fail(fs_error("create " + to.string(), ec));
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from, ec)) {
    fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target, ec);
    } else {
      // Neither a hard link nor a symbolic link can be created over an existing name, so a file
      // from an earlier layout has to go first. An error here is overwritten by the next call,
      // which fails itself if the name is still taken.
      fs::remove(target, ec);
      fs::create_hard_link(entry.path(), target, ec);
      // Hard links cannot cross file systems; the copy then clears or replaces `ec`, so the check
      // below sees the result of the last attempt.
      if (ec) fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return base::fail(fs_error("mirror " + target.string(), ec));
  }
  // When `from` cannot be opened, the iterator starts at its end and the loop body never runs, so
  // the error is still in `ec` here.
  if (ec) return base::fail(fs_error("read " + from.string(), ec));
  return {};
}

base::Result<void> link_tool(const fs::path& root, const std::string& mac_path,
                             const fs::path& target) {
  // Joining an absolute path would discard `root` and point at the real machine. With the leading
  // slash stripped, "/bin/ps" becomes "bin/ps" and lands at <root>/bin/ps.
  fs::path at = root / fs::path(mac_path).relative_path();
  std::error_code ec;
  fs::create_directories(at.parent_path(), ec);
  if (ec) return base::fail(fs_error("create " + at.parent_path().string(), ec));
  fs::remove(at, ec);
  fs::create_symlink(target, at, ec);
  if (ec) return base::fail(fs_error("link " + at.string(), ec));
  return {};
}

base::Result<void> set_owner_mode(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  // Changing the owner needs root, so an unprivileged run skips it and goes on to the mode.
  // `lchown` acts on a link itself and not on what it points to.
  if (::geteuid() == 0 && ::lchown(path.c_str(), uid, gid) != 0) {
    return base::fail(base::Error::from_errno(errno, "chown " + path.string()));
  }
  return base::set_mode(path, mode);
}

// The user's home and everything below it become the user's.
base::Result<void> hand_over_tree(const fs::path& home, const SandboxUser& user) {
  // The mode applies to the home folder alone; entries below it change owner but keep their modes.
  TRY_VOID(set_owner_mode(home, user.uid, user.gid, 0750));
  if (::geteuid() != 0) return {};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // An entry may vanish between being listed and being changed, for example when a program in
    // the home removes a temporary file; that is no failure.
    if (::lchown(it->path().c_str(), user.uid, user.gid) != 0 && errno != ENOENT) {
      return base::fail(base::Error::from_errno(errno, "chown " + it->path().string()));
    }
  }
  if (ec) return base::fail(fs_error("read " + home.string(), ec));
  return {};
}

}  // namespace

// A name listed here has its .json and .lock files opened to the administrators' group by
// `apply_permissions`. States not listed, such as "ioreg", keep the 0644 they were written with.
const std::vector<std::string>& admin_states() {
  static const std::vector<std::string> names = {"networksetup", "osascript", "launchd"};
  return names;
}

// Without a `user` the bundle's ownership and the home are left alone.
base::Result<void> apply_permissions(const fs::path& root, const std::optional<SandboxUser>& user) {
  TRY_VOID(set_owner_mode(root, 0, 0, 0755));
  for (const char* dir : {"var", "var/db", "var/run", "var/run/zorv-xpc", "var/db/zorv-standin",
                          "var/db/zorv-standin/knobs", "Library", "Library/Application Support",
                          "Library/LaunchDaemons", "Users"}) {
    // As root, a missing folder fails the `lchown` and ends the whole call, so a folder added to
    // this list must also be created by `lay_out_sandbox`.
    TRY_VOID(set_owner_mode(root / dir, 0, 0, 0755));
  }
  // Administrators install applications, and an application they installed is theirs: its
  // folders belong to the user, so that the application can replace itself with an update.
  // Its files stay the build's (links to them); only signed code ever runs as root.
  TRY_VOID(set_owner_mode(root / "Applications", 0, kAdminGroup, 0775));
  // The leading 1 is the sticky bit: anyone may create files here, but a user cannot remove or
  // rename those of another.
  TRY_VOID(set_owner_mode(root / "tmp", 0, 0, 01777));
  const fs::path state = root / "var/db/zorv-standin";
  std::error_code ec;
  if (fs::exists(state / "codesign/anchor.pem", ec)) {
    TRY_VOID(set_owner_mode(state / "codesign", 0, 0, 0755));
    TRY_VOID(set_owner_mode(state / "codesign/anchor.pem", 0, 0, 0644));
  }
  for (const std::string& name : admin_states()) {
    for (const char* suffix : {".json", ".lock"}) {
      const fs::path file = state / (name + suffix);
      // A state that was never written reads as null.
      if (!fs::exists(file, ec)) {
        // The state folder is root's with mode 0755, so group members may write these files but
        // could not create them; that is why both are made in advance. The comparison goes through
        // `string_view` to compare the text and not the pointers.
        TRY_VOID(base::write_file(file, suffix == std::string_view(".json") ? "null" : "", 0664));
      }
      TRY_VOID(set_owner_mode(file, 0, kAdminGroup, 0664));
    }
  }
  const fs::path bundle = root / "Applications/zorv-cli.app";
  if (user && ::geteuid() == 0 && fs::is_directory(bundle, ec)) {
    if (::lchown(bundle.c_str(), user->uid, user->gid) != 0) {
      return base::fail(base::Error::from_errno(errno, "chown " + bundle.string()));
    }
    for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      // Files are passed over because a hard link shares its inode with the build's file, so
      // changing the owner here would change it there too. `is_directory` follows links, hence the
      // extra test that keeps a link to a folder out.
      if (it->is_directory(ec) && !it->is_symlink(ec) &&
          ::lchown(it->path().c_str(), user->uid, user->gid) != 0) {
        return base::fail(base::Error::from_errno(errno, "chown " + it->path().string()));
      }
    }
    if (ec) return base::fail(fs_error("read " + bundle.string(), ec));
  }
  if (user) {
    std::error_code made;
    // Parent folders made on the way keep the owner of this process; the hand-over starts at the
    // home itself.
    fs::create_directories(user->home, made);
    if (made) return base::fail(fs_error("create " + user->home.string(), made));
    TRY_VOID(hand_over_tree(user->home, *user));
  }
  return {};
}

const std::vector<std::string>& simulated_tool_paths() {
  static const std::vector<std::string> paths = {
      "/usr/sbin/networksetup", "/usr/sbin/scutil", "/bin/launchctl",    "/usr/bin/osascript",
      "/usr/sbin/ioreg",        "/sbin/route",      "/usr/sbin/netstat", "/sbin/ifconfig",
      "/usr/bin/dscacheutil",   "/usr/bin/killall",
  };
  return paths;
}

base::Result<void> lay_out_sandbox(const fs::path& root, const LayoutOptions& options) {
  const fs::path sim = options.build_dir / "sim" / options.sim_program;
  std::error_code ec;
  // Checked before anything is created, so a wrong build folder leaves no half-made sandbox
  // behind.
  if (!fs::exists(sim, ec)) {
    return base::fail(base::Error::not_found("no simulator program at " + sim.string()));
  }
  for (const char* dir : {"var/db/zorv-standin/knobs", "var/run/zorv-xpc", "Applications",
                          "Library/Application Support", "Library/LaunchDaemons", "Users", "tmp"}) {
    fs::create_directories(root / dir, ec);
    if (ec) return base::fail(fs_error("create " + (root / dir).string(), ec));
  }
  // All the simulated tools are links to the one program `sim`. The link stores the path as given,
  // and a relative one would be resolved from the link's own folder, so `build_dir` should be
  // absolute.
  for (const std::string& tool : simulated_tool_paths()) TRY_VOID(link_tool(root, tool, sim));
  for (const auto& [mac, real] : real_tool_links()) TRY_VOID(link_tool(root, mac, real));

  const fs::path bundle = options.build_dir / "zorv-cli.app";
  if (fs::exists(bundle, ec)) {
    TRY_VOID(mirror_tree(bundle, root / "Applications" / "zorv-cli.app"));
  }

  // The anchor of code signatures: the public half of the build's signing key.
  const fs::path anchor = options.build_dir / "codesign" / "anchor.pem";
  if (fs::exists(anchor, ec)) {
    const fs::path target = root / "var/db/zorv-standin/codesign/anchor.pem";
    fs::create_directories(target.parent_path(), ec);
    fs::copy_file(anchor, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::fail(fs_error("copy " + anchor.string(), ec));
  }

  // Laying out the same root again puts these states back to their starting values. "osascript"
  // has no starting state; its file is made by `apply_permissions` when absent.
  for (const auto& [name, state] : initial_states()) {
    std::string text = TRY(base::dump_pretty(state));
    TRY_VOID(base::write_file(root / "var/db/zorv-standin" / (name + ".json"), text, 0644));
  }
  // Has to come last, since it works on what the steps above made: launchd.json, for example, was
  // just written with 0644 and is raised to 0664 here.
  return apply_permissions(root, options.user);
}

}  // namespace zorv_sim
