/*
 * Runs the application as a child process in a sandbox and talks to it in JSON lines over two
 * pipes. A reader thread sorts each line of its output into parsed objects or stray text, while
 * the test thread writes requests and sleeps on a condition variable until a matching line
 * arrives. The mutex guards both lists and the closed flag; lines are appended and not removed, so
 * an index stays valid for the life of the object. Calling finish closes the input, collects the
 * exit status and joins the reader, after which the output is complete. The remaining helpers
 * supply a loopback port that accepts connections, a profile that uses it, and process queries.
 */
#include "tests/e2e/headless_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/testing/eventually.h"
#include "base/text_util.h"

namespace zorv_e2e {

// A failure on the way is reported to the test and leaves the child empty and the reader
// unstarted; finish and the destructor check for both.
HeadlessApp::HeadlessApp(const zorv_sim::testing::SandboxEnv& sandbox,
                         std::vector<std::string> extra_args, base::Session session) {
  const std::filesystem::path& sandbox_root = sandbox.root();
  sandbox.prepare_for_user();
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of other programs the test spawns. A second application
  // holding a copy of the first one's input pipe would keep it from seeing end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  // The child's ends are local, so the parent's copies close when the constructor returns. If the
  // output's write end stayed open here, the reader would not reach end of file and joining it
  // would hang.
  base::UniqueFd child_in(in[0]);
  m_in = base::UniqueFd(in[1]);
  m_out = base::UniqueFd(out[0]);
  base::UniqueFd child_out(out[1]);
  // Shared by all instances, so two applications in one sandbox write to different files, ending
  // in -1.txt and -2.txt for example.
  static int serial = 0;
  m_stderr_path = sandbox_root / ("zorv-cli-stderr-" + std::to_string(++serial) + ".txt");
  base::Command command;
  command.argv = {(sandbox_root / "Applications/zorv-cli.app/Contents/MacOS/zorv-cli").string(),
                  "--headless"};
  for (auto& arg : extra_args) command.argv.push_back(std::move(arg));
  command.in = base::Stdio::from_fd(child_in.get());
  command.out = base::Stdio::from_fd(child_out.get());
  command.err = base::Stdio::file(m_stderr_path);
  command.session = session;
  auto child = base::Child::spawn(sandbox.as_user(std::move(command)));
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return;
  }
  m_child = std::move(*child);
  // Started last, when the pipe it reads from is in place.
  m_reader = std::thread([this] { read_output(); });
}

// Killing the child comes before the join, because the reader ends when the write end of the
// output pipe closes. After finish there is no child and no running thread left, so little remains
// to do.
HeadlessApp::~HeadlessApp() {
  if (m_child) {
    (void)m_child->kill(SIGKILL);
    (void)m_child->wait();
  }
  m_in.reset();
  if (m_reader.joinable()) m_reader.join();
}

void HeadlessApp::read_output() {
  base::text::LineBuffer pending;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(m_out.get(), buffer, sizeof(buffer));
    // A read interrupted by a signal is repeated; end of file and any other error end the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read can stop in the middle of a line, so the tail waits in the buffer: `{"id":` followed
    // by `1}` and a newline gives one line, not two.
    pending.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    while (auto line = pending.next_line()) {
      auto parsed = base::parse_ordered_json(*line);
      std::lock_guard lock(m_mutex);
      // Valid JSON that is not an object, such as a bare number, counts as stray too.
      if (parsed && parsed->is_object()) {
        m_lines.push_back(std::move(*parsed));
      } else {
        m_stray.push_back(std::move(*line));
      }
      m_changed.notify_all();
    }
  }
  std::lock_guard lock(m_mutex);
  // Text without a final newline is stray even if it would parse, since the protocol consists of
  // whole lines.
  if (std::string rest = pending.take_rest(); !rest.empty()) m_stray.push_back(std::move(rest));
  // Set after the last text is stored and under the same lock, so a waiter that sees it has the
  // complete output before it.
  m_closed = true;
  m_changed.notify_all();
}

// dump without indentation gives one line, and line breaks inside strings are escaped, so the
// message stays whole.
void HeadlessApp::send(const base::ordered_json& message) { send_raw(message.dump()); }

void HeadlessApp::send_raw(std::string_view text) {
  std::string line = std::string(text) + "\n";
  if (!base::write_all(m_in.get(), line)) ADD_FAILURE() << "write to the program failed";
}

// Sends the request under a fresh id and waits for the line with that id, so events and other
// answers may come in between. If none arrives, the test is marked failed and an empty object
// returned.
base::ordered_json HeadlessApp::invoke(std::string_view command, base::ordered_json args) {
  int id = m_next_id++;
  send({{"id", id}, {"invoke", command}, {"args", std::move(args)}});
  auto at = wait_for([id](const base::ordered_json& line) {
    auto found = line.find("id");
    return found != line.end() && *found == id;
  });
  if (!at) {
    ADD_FAILURE() << "no answer to " << command;
    return base::ordered_json::object();
  }
  // wait_for has released the lock by now, and the reader may be growing the vector, so the line
  // is copied under it.
  std::lock_guard lock(m_mutex);
  return m_lines[*at];
}

// Returns the index of the first match at or after `from`, or none. `match` runs with the mutex
// held, so it must not call back into this object.
std::optional<std::size_t> HeadlessApp::wait_for(
    const std::function<bool(const base::ordered_json&)>& match, std::size_t from) {
  std::unique_lock lock(m_mutex);
  std::optional<std::size_t> found;
  m_changed.wait_for(lock, kDeadline, [&] {
    for (std::size_t i = from; i < m_lines.size(); ++i) {
      if (match(m_lines[i])) {
        found = i;
        return true;
      }
    }
    // Tested after the scan, so a match in the final output still counts. Once the output is
    // closed nothing more can come, and the wait ends without using up the deadline.
    return m_closed;
  });
  return found;
}

std::optional<std::size_t> HeadlessApp::wait_for_line(const base::ordered_json& exact,
                                                      std::size_t from) {
  return wait_for([&](const base::ordered_json& line) { return line == exact; }, from);
}

base::ExitStatus HeadlessApp::finish() {
  // End of input is what asks the program to exit, so this has to precede the wait.
  m_in.reset();
  base::ExitStatus status;
  if (m_child) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      auto done = m_child->try_wait();
      // Stops on an exit or on a failed query. The failed query leaves the status empty, which is
      // reported below as no exit.
      if (!done || *done) {
        if (done) status = **done;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!status.code && !status.signal) ADD_FAILURE() << "the program did not exit";
    m_child.reset();
  }
  if (m_reader.joinable()) m_reader.join();
  return status;
}

// Returns a copy, so the caller can walk it while the reader keeps appending.
std::vector<base::ordered_json> HeadlessApp::lines() {
  std::lock_guard lock(m_mutex);
  return m_lines;
}

std::vector<std::string> HeadlessApp::stray_output() {
  std::lock_guard lock(m_mutex);
  return m_stray;
}

std::string HeadlessApp::stderr_text() {
  auto text = base::read_file(m_stderr_path);
  return text ? *text : std::string();
}

// Gives the payloads received so far, in order of arrival, and does not wait for more.
std::vector<base::ordered_json> HeadlessApp::events(std::string_view name) {
  std::lock_guard lock(m_mutex);
  std::vector<base::ordered_json> found;
  for (const auto& line : m_lines) {
    auto event = line.find("event");
    if (event != line.end() && *event == name) found.push_back(line["payload"]);
  }
  return found;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. Nothing
// accepts the connections: the kernel completes the handshake for a listening socket, and that is
// enough for a connect to succeed.
ReachableNode::ReachableNode() {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::listen(m_fd, 64), 0);
  EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  m_port = ntohs(addr.sin_port);
}

ReachableNode::~ReachableNode() { ::close(m_fd); }

std::string import_proxy_profile(HeadlessApp& app, const zorv_sim::testing::SandboxEnv& sandbox,
                                 const ReachableNode& node) {
  // Both nodes lead to the same listening port, so either choice of the selector can be reached.
  base::json config{{"outbounds",
                     {{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-1", "node-2"}}},
                      {{"type", "socks"},
                       {"tag", "node-1"},
                       {"server", "127.0.0.1"},
                       {"server_port", node.port()}},
                      {{"type", "socks"},
                       {"tag", "node-2"},
                       {"server", "127.0.0.1"},
                       {"server_port", node.port()}},
                      {{"type", "direct"}, {"tag", "direct"}}}},
                    {"route", {{"final", "proxy"}}}};
  const auto picked = sandbox.home() / "proxy.json";
  EXPECT_TRUE(base::write_file(picked, config.dump(), 0644));
  auto imported = app.invoke("profile_import_file", {{"path", picked.string()}});
  EXPECT_TRUE(imported.contains("ok")) << imported.dump();
  // After a failed import the id is empty, and so is the return value.
  std::string id = imported.contains("ok") ? imported["ok"].value("id", "") : "";
  auto mode = app.invoke("profile_set_connect_mode", {{"id", id}, {"mode", "system_proxy"}});
  EXPECT_TRUE(mode.contains("ok")) << mode.dump();
  return id;
}

std::optional<uid_t> process_uid(pid_t pid) {
  auto status = base::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  // The leading newline ties the match to the start of a line. It adds one to the four characters
  // of "Uid:", hence the 5 below; strtoul skips the tab and stops after the first number, the real
  // uid.
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<uid_t>(std::strtoul(status->c_str() + at + 5, nullptr, 10));
}

bool wait_until(const std::function<bool()>& done) { return base::eventually(done, kDeadline); }

}  // namespace zorv_e2e
