/*
 * Exercises the wire encoding on its own, then runs listeners and clients against each other over
 * a Unix socket, mostly within one process. The usual path is listen(), which configures a
 * listener and resumes it, then connect(), which settles whether the peer is accepted, then
 * send_with_reply() under its own deadline. Where a test needs a silent or not yet running server,
 * listening_socket() supplies the bound socket and the test plays that side by hand. Handlers
 * report through atomics, promises or mutex-guarded locals, which are declared before the listener
 * so that they outlive it.
 */
#include "platform/xpc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/testing/eventually.h"
#include "base/testing/fd_passing.h"
#include "base/testing/no_threads.h"
#include "platform/codesign.h"
#include "sim/testing/sandbox.h"

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;
using zorv_sim::testing::SandboxEnv;

// Turns a duration into an absolute point on the monotonic clock, so the time starts running when
// the argument is evaluated and wall clock changes don't move it. A retry loop must call it again
// on each attempt to get a fresh deadline.
ClientConnection::Deadline in(std::chrono::milliseconds ms) {
  return std::chrono::steady_clock::now() + ms;
}

TEST(XpcWire, TypedValuesSurviveAndGarbageIsRefused) {
  Dictionary d;
  d.set_string("s", "text");
  // The explicit length 2 keeps the leading NUL; built from the bare literal, the string would
  // stop there and be empty, and the test would no longer cover binary data.
  d.set_data("d", std::string("\0\xff", 2));
  d.set_bool("b", true);
  d.set_int64("i", -5);
  auto back = decode(encode(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  EXPECT_EQ(back->get_string("d"), std::nullopt) << "data is not a string";
  EXPECT_EQ(back->get_data("d"), std::string("\0\xff", 2));
  EXPECT_EQ(back->get_int64("b"), std::nullopt);
  EXPECT_EQ(back->get_bool("missing"), std::nullopt);
  const std::string body = encode(d);
  // Refused inputs: nothing at all, a valid body one byte short, the same body with one byte too
  // many, and a hand-made body. decode() must therefore consume its input exactly. The hand-made
  // one starts with a NUL, so it too needs its length, 10, spelled out.
  for (const std::string& bad : {std::string(), body.substr(0, body.size() - 1), body + "x",
                                 std::string("\0\0\0\1\x09\0\0\0\1k", 10)}) {
    EXPECT_FALSE(decode(bad)) << bad.size();
  }
}

class XpcTest : public ::testing::Test {
 protected:
  // Starts a listener for "test.service" in the sandbox. The peer requirement and send time are
  // set before resume(), since clients may be served from that call on. The caller owns the
  // result, and its handlers may capture the test's locals by reference only if those locals
  // outlive it.
  std::unique_ptr<Listener> listen(ServerHandlers handlers,
                                   std::optional<std::string> requirement = std::nullopt,
                                   std::chrono::milliseconds send_time = kSendTime) {
    auto listener = Listener::create("test.service");
    EXPECT_TRUE(listener) << listener.error().message;
    if (requirement) {
      EXPECT_TRUE((*listener)->set_peer_requirement(*requirement));
    }
    (*listener)->set_send_time(send_time);
    (*listener)->resume(std::move(handlers));
    return std::move(*listener);
  }
  // Demands a root server but no signature. The server is usually this same process, so the tests
  // count on running as uid 0.
  static ServerPolicy any_server() { return ServerPolicy{.require_root = true}; }
  // The service's socket, bound and listening, served by nobody yet.
  base::UniqueFd listening_socket() {
    // bind() creates the socket file but not its parent directories.
    std::filesystem::create_directories(socket_dir());
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path("test.service").string();
    // The extra byte copies the terminating NUL. The path has to fit in sun_path, which is a small
    // fixed array, so the sandbox root must stay short.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here on the kernel queues connections, up to the backlog, even though nobody calls
    // accept(). Tests rely on this to let a client connect before its server exists.
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    return fd;
  }

  // googletest builds a new fixture for each test, so each one gets its own sandbox and can reuse
  // the name "test.service".
  SandboxEnv sandbox;
};

TEST_F(XpcTest, RequestAndReplyWithTheServersCredentials) {
  std::atomic<int> ends{0};
  auto listener = listen(
      {.on_message =
           [](const std::shared_ptr<ServerConnection>& c, const Dictionary& request) {
             Dictionary reply;
             reply.set_int64("size", static_cast<std::int64_t>(request.get_data("config")->size()));
             reply.set_int64("peer", c->peer().pid);
             (void)c->send(reply);
           },
       .on_end = [&](const auto&) { ++ends; }});
  auto client = ClientConnection::connect("test.service", any_server(), in(10s));
  ASSERT_TRUE(client) << client.error().description;
  // Client and server share this process, so the pid that each side reports for the other must be
  // our own.
  EXPECT_EQ(client->peer().pid, ::getpid());
  EXPECT_EQ(client->peer().uid, 0u);
  Dictionary request;
  // Far above the helper's 512 KiB gate and the 4 MiB this transport once stopped at: the
  // helper must see the message to refuse it.
  const std::size_t size = std::size_t{5} << 20;
  request.set_data("config", std::string(size, 'x'));
  auto reply = client->send_with_reply(request, in(60s));
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->get_int64("size"), static_cast<std::int64_t>(size));
  EXPECT_EQ(reply->get_int64("peer"), ::getpid());
  client->cancel();
  listener->shutdown();
  // Read without waiting: on_end has to have run by the time shutdown() returns, and once in
  // total, although both cancel() and shutdown() end the connection.
  EXPECT_EQ(ends.load(), 1);
}

TEST_F(XpcTest, ConnectionErrorsAreToldApart) {
  // Must come before listen(): with no listener yet, this is the case where the service can't be
  // reached at all, told apart from a connection lost later.
  auto none = ClientConnection::connect("test.service", any_server(), in(2s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::kInvalid);
  EXPECT_EQ(none.error().description, "Connection invalid");

  std::mutex mutex;
  std::shared_ptr<ServerConnection> held;
  auto listener = listen(
      {.on_message = [&](const std::shared_ptr<ServerConnection>& c, const Dictionary& request) {
        const std::string method = request.get_string("method").value_or("");
        if (method == "drop") c->cancel();
        if (method == "hold") {
          std::lock_guard lock(mutex);
          // Keeps a reference to the connection after the handler returns without replying, so the
          // client meets silence and runs into its deadline rather than a closed connection.
          held = c;
        }
      }});
  Dictionary drop;
  drop.set_string("method", "drop");
  auto client = ClientConnection::connect("test.service", any_server(), in(10s));
  ASSERT_TRUE(client);
  // The handler cancels the connection instead of answering, so the failure comes after a
  // successful connect and is reported as kInterrupted, not kInvalid.
  auto dropped = client->send_with_reply(drop, in(10s));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, ErrorKind::kInterrupted);
  EXPECT_EQ(dropped.error().description, "Connection interrupted");

  Dictionary hold;
  hold.set_string("method", "hold");
  auto slow = ClientConnection::connect("test.service", any_server(), in(10s));
  ASSERT_TRUE(slow);
  auto timed_out = slow->send_with_reply(hold, in(100ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ErrorKind::kTimedOut);
}

TEST_F(XpcTest, AClientThatNeverReadsIsDroppedInsteadOfHoldingTheServer) {
  // The handler answers one request with reply after reply; the client never reads them. A
  // send waits only once the socket is full, so a short send time drops the same client.
  std::promise<std::size_t> sent_before_failure;
  // A promise can be fulfilled once; a second on_end for this connection would throw
  // std::future_error from set_value().
  std::promise<void> ended;
  auto listener = listen({.on_message =
                              [&](const std::shared_ptr<ServerConnection>& c, const Dictionary&) {
                                Dictionary reply;
                                reply.set_data("filler", std::string(4096, 'x'));
                                std::size_t sent = 0;
                                while (c->send(reply)) ++sent;
                                sent_before_failure.set_value(sent);
                              },
                          .on_end = [&](const auto&) { ended.set_value(); }},
                         std::nullopt, 100ms);
  auto client = ClientConnection::connect("test.service", any_server(), in(10s));
  ASSERT_TRUE(client);
  (void)client->send_with_reply(Dictionary{}, in(1ms));  // reads one reply at most
  auto sent = sent_before_failure.get_future();
  ASSERT_EQ(sent.wait_for(120s), std::future_status::ready) << "the send never gave up";
  EXPECT_GT(sent.get(), 0u);
  // The client object is still alive and open here, so the end must come from the server giving up
  // on its send, not from the client going away.
  EXPECT_EQ(ended.get_future().wait_for(120s), std::future_status::ready)
      << "the connection of a client that does not read is closed";
  listener->shutdown();
}

TEST_F(XpcTest, AServerThatNeverReadsCannotHoldTheClientPastItsDeadline) {
  // The server accepts and says so, then reads nothing: stopped, or wedged in its own work.
  base::UniqueFd listening = listening_socket();
  std::promise<base::UniqueFd> accepted;
  std::thread server([&] {
    base::UniqueFd peer(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    Dictionary hello;
    hello.set_bool("xpc.accepted", true);
    const std::string body = encode(hello);
    std::string frame;
    // Builds the four-byte big-endian length that precedes a body: each cast keeps the low eight
    // bits after the shift. A body of 300 bytes (0x012C) gives 0, 0, 1, 0x2C.
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(body.size() >> shift);
    frame += body;
    EXPECT_EQ(::send(peer.get(), frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    // Handing the descriptor out keeps the connection open after the thread ends. Left in the
    // lambda, it would be closed on return, and the client would see a hang-up instead of a server
    // that doesn't read.
    accepted.set_value(std::move(peer));
  });
  auto client = ClientConnection::connect("test.service", any_server(), in(60s));
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread terminates the process.
  server.join();
  ASSERT_TRUE(client) << client.error().description;
  base::UniqueFd peer = accepted.get_future().get();

  // A request far larger than what the socket holds unread.
  Dictionary request;
  request.set_data("config", std::string(std::size_t{4} << 20, 'x'));
  // Runs on another thread so that a send which ignores its 200 ms deadline can be noticed. The
  // future's destructor waits for the task, so the failure branch has to unblock the send before
  // it leaves the test.
  auto sent =
      std::async(std::launch::async, [&] { return client->send_with_reply(request, in(200ms)); });
  if (sent.wait_for(60s) != std::future_status::ready) {
    ::shutdown(peer.get(), SHUT_RDWR);  // lets the stuck send end
    sent.wait();
    FAIL() << "the request's send waited on the server past the deadline";
  }
  auto reply = sent.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ErrorKind::kTimedOut) << reply.error().description;
}

TEST_F(XpcTest, ServesABoundedNumberOfConnectionsAtOnce) {
  std::atomic<int> refused{0};
  auto listener = listen({.on_message = [](const std::shared_ptr<ServerConnection>& c,
                                           const Dictionary&) { (void)c->send(Dictionary{}); },
                          .on_refused = [&](std::string_view) { ++refused; }});
  // Holding the clients here is what keeps their places taken; a client local to the loop would be
  // destroyed on each pass.
  std::vector<ClientConnection> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    auto client = ClientConnection::connect("test.service", any_server(), in(60s));
    ASSERT_TRUE(client) << i << ": " << client.error().description;
    held.push_back(std::move(*client));
  }
  auto over = ClientConnection::connect("test.service", any_server(), in(60s));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::kInvalid);
  // Checked before the retries below, since attempts made while the listener is still full may be
  // refused and counted too.
  EXPECT_EQ(refused.load(), 1);
  // Every held connection is still served, and a freed place takes a new one.
  EXPECT_TRUE(held.front().send_with_reply(Dictionary{}, in(60s)));
  held.back().cancel();
  // The server learns of the cancel in its own time, so connecting is retried until the place is
  // free. Each successful attempt is a temporary that is destroyed at once.
  EXPECT_TRUE(base::eventually(
      [&] { return ClientConnection::connect("test.service", any_server(), in(60s)).has_value(); },
      60s));
  // The last client was cancelled above already, so this also relies on a second cancel() being
  // harmless.
  for (ClientConnection& client : held) client.cancel();
  listener->shutdown();
}

TEST_F(XpcTest, AConnectionWithoutAThreadIsClosedAndReported) {
  // This style runs the death test in a freshly executed copy of the binary, so using up the room
  // for threads doesn't affect this process. The exit code names the step that failed: 2 for
  // threads still available, 3 for a wrong connect result, 4 for a failure that was not reported;
  // 0 is success.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> reported{false};
        auto listener = listen({.on_thread_failure = [&] { reported = true; }});
        if (!base::testing::leave_no_room_for_threads()) sandbox.exit_child(2);
        auto client = ClientConnection::connect("test.service", any_server(), in(60s));
        if (client || client.error().kind != ErrorKind::kInvalid) sandbox.exit_child(3);
        sandbox.exit_child(base::eventually([&] { return reported.load(); }, 60s) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(XpcTest, PeerChecksBothWays) {
  // The test binary is unsigned: a server requiring a signed client refuses it before
  // reading, and a client requiring a signed server refuses this process as server.
  std::atomic<int> messages{0};
  std::mutex mutex;
  std::string refusal;
  auto listener = listen({.on_message = [&](const auto&, const Dictionary&) { ++messages; },
                          .on_refused =
                              [&](std::string_view reason) {
                                std::lock_guard lock(mutex);
                                refusal = reason;
                              }},
                         codesign::requirement_text("org.zorv.client", "ABCDE12345"));
  auto refused = ClientConnection::connect("test.service", any_server(), in(10s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalid);
  EXPECT_EQ(messages.load(), 0);
  {
    // The scope ends before shutdown(), so the mutex is free should on_refused still need it.
    std::lock_guard lock(mutex);
    EXPECT_NE(refusal.find("OSStatus"), std::string::npos) << refusal;
  }
  listener->shutdown();

  // This server has no requirement of its own, so the client's check alone decides. Other tests
  // connect with the same require_root setting, which leaves the added signature requirement as
  // the reason for kPeerRefused.
  auto open_server = listen({});
  ServerPolicy strict{.require_root = true,
                      .requirement = codesign::requirement_text("zorv-cli-helper", "ABCDE12345")};
  auto unverified = ClientConnection::connect("test.service", strict, in(10s));
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().kind, ErrorKind::kPeerRefused);
}

TEST_F(XpcTest, AConnectionEndsWithTheProcessItWasAdmittedFor) {
  // A local process connects, hands the socket to its parent and becomes a signed client
  // before the listener looks at it; the signed client is admitted and then ends. Were the
  // connection to outlive it, the parent could keep every place of the listener taken with
  // connections that nobody may speak on, and no client would be served.
  auto keys = codesign::generate_key_pair();
  ASSERT_TRUE(keys);
  // The team is derived from the new key, and the same value goes into both the signature and the
  // requirement. With the public key written as the anchor, the copied program can meet the
  // listener's check.
  const std::string team = codesign::team_for_public_key(keys->public_pem);
  std::filesystem::create_directories(codesign::anchor_path().parent_path());
  ASSERT_TRUE(base::write_file(codesign::anchor_path(), keys->public_pem, 0644));
  const std::filesystem::path client = sandbox.root() / "tmp" / "signed-sleep";
  std::filesystem::copy_file("/bin/sleep", client);
  ASSERT_TRUE(codesign::sign_file(client, "org.zorv.client", team, keys->private_pem));

  // Created directly instead of through listen(), which would resume at once: the child's
  // connection has to wait in the queue until the child has become the signed program.
  auto created = Listener::create("test.service");
  ASSERT_TRUE(created) << created.error().message;
  std::unique_ptr<Listener> listener = std::move(*created);
  ASSERT_TRUE(listener->set_peer_requirement(codesign::requirement_text("org.zorv.client", team)));

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd channel(pair[0]);
  const std::string path = socket_path("test.service").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // The address, path and argument strings are all built before fork(), so the child has none left
  // to allocate. The 600 second sleep outlasts the waits below.
  const std::string program = client.string();
  char seconds[] = "600";
  char* const argv[] = {const_cast<char*>(program.c_str()), seconds, nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // kept across the exec
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(1);
    }
    // The parent receives a second descriptor for the same connection, so the child's death alone
    // does not close it. That leaves the closing to the listener, which is what this test checks.
    if (!base::send_fd(pair[1], fd)) ::_exit(1);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(pair[1]);
  // Killed and reaped on every way out of the test, an early one included.
  struct Reaped {
    pid_t pid;
    void end() {
      // kill() with pid 0 signals the whole process group and with -1 almost every process, so
      // neither may get through.
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
      // Makes end() repeatable: the test calls it and the destructor calls it again, by which time
      // the reaped pid may belong to another process.
      pid = 0;
    }
    ~Reaped() { end(); }
  } signed_client{child};

  const int received = base::receive_fd(channel.get());
  ASSERT_GE(received, 0);
  base::UniqueFd lent(received);
  // The listener looks only once the child runs the signed program.
  ASSERT_TRUE(base::eventually(
      [&] {
        std::error_code ec;
        // The link names the test binary until execv() succeeds, while the pid stays the same
        // throughout. With the error_code overload a failed read gives an empty path, which just
        // means another try.
        return std::filesystem::read_symlink(fmt::format("/proc/{}/exe", child), ec) == client;
      },
      60s));

  std::atomic<int> ends{0};
  listener->resume({.on_end = [&](const auto&) { ++ends; }});
  // poll() also reports a closed connection as readable, so callers follow up with read(): a
  // positive count is data, 0 is the end of the stream.
  auto readable = [&](int timeout_ms) {
    pollfd p{lent.get(), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  };
  ASSERT_TRUE(readable(60000)) << "the signed client is admitted";
  char hello[256];
  // Takes the greeting out of the socket; bytes left behind would make the final read return data
  // instead of 0.
  ASSERT_GT(::read(lent.get(), hello, sizeof hello), 0);

  signed_client.end();
  EXPECT_TRUE(base::eventually([&] { return ends.load() == 1; }, 30s))
      << "the connection outlived the process it was admitted for";
  // The zero timeout means no waiting: once on_end has been seen, the socket must already be
  // closed.
  EXPECT_TRUE(readable(0) && ::read(lent.get(), hello, sizeof hello) == 0)
      << "the holder of the socket sees it closed";
  listener->shutdown();
}

// launchd's side of socket activation: the service's socket, bound and listening, owned by
// "launchd" (this test) and handed to each instance of the job under the listen variable.
class HandedSocketTest : public XpcTest {
 protected:
  base::UniqueFd launchd_socket() { return listening_socket(); }
  // One instance of the job: the handed socket becomes its listener, answering "who".
  std::unique_ptr<Listener> instance(int launchd_fd, int tag) {
    // The instance gets a duplicate, so the test's own descriptor stays open and the listening
    // socket with its queue outlives any one instance.
    const int handed = ::dup(launchd_fd);
    ::setenv(std::string(kListenFdVariable).c_str(), std::to_string(handed).c_str(), 1);
    auto listener = Listener::create("test.service");
    EXPECT_TRUE(listener) << listener.error().message;
    // create() must remove the variable, so that a later listener or child process doesn't take
    // the descriptor number for its own.
    EXPECT_EQ(std::getenv(std::string(kListenFdVariable).c_str()), nullptr);
    (*listener)->resume(
        {.on_message = [tag](const std::shared_ptr<ServerConnection>& c, const Dictionary&) {
          Dictionary reply;
          reply.set_int64("who", tag);
          (void)c->send(reply);
        }});
    return std::move(*listener);
  }
  // Asks on another thread, so a test can start a client before any instance exists. A failed
  // connect or request gives nullopt, which differs from both a tag and a future that is still
  // waiting.
  std::future<std::optional<std::int64_t>> ask_who() {
    return std::async(std::launch::async, [] {
      auto client = ClientConnection::connect("test.service", ServerPolicy{}, in(60s));
      if (!client) return std::optional<std::int64_t>();
      auto reply = client->send_with_reply(Dictionary{}, in(60s));
      return reply ? reply->get_int64("who") : std::nullopt;
    });
  }
};

TEST_F(HandedSocketTest, TheConnectionThatStartedTheJobIsAnsweredAndLaterOnesWaitForTheNext) {
  base::UniqueFd launchd = launchd_socket();
  // The connection arrives before any instance runs, as the one that makes launchd start it.
  auto first = ask_who();
  auto one = instance(launchd.get(), 1);
  EXPECT_EQ(first.get(), 1);

  // The instance is on its way out: a connection made now waits for the next instance.
  one->stop_accepting();
  auto waiting = ask_who();
  // A timeout proves that the connection is queued: had it been refused, the future would be ready
  // with nullopt.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  auto two = instance(launchd.get(), 2);
  EXPECT_EQ(waiting.get(), 2);
  one->shutdown();
  two->shutdown();
}

TEST_F(HandedSocketTest, ADescriptorThatIsNotTheServicesListeningSocketIsRefused) {
  base::UniqueFd launchd = launchd_socket();
  const auto path = socket_path("test.service");
  base::UniqueFd unbound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  base::UniqueFd datagram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Each value fails differently: a stream socket that was never bound, a socket of the wrong
  // type, text that is no number, and a number that this test did not open.
  for (const std::string& handed : {std::to_string(unbound.get()), std::to_string(datagram.get()),
                                    std::string("not a number"), std::string("999")}) {
    ::setenv(std::string(kListenFdVariable).c_str(), handed.c_str(), 1);
    EXPECT_FALSE(Listener::create("test.service")) << handed;
  }
  ::unsetenv(std::string(kListenFdVariable).c_str());
  // launchd's socket was left in place: a pending connection is still served by a real hand-off.
  EXPECT_TRUE(std::filesystem::exists(path));
  auto pending = ask_who();
  auto one = instance(launchd.get(), 1);
  EXPECT_EQ(pending.get(), 1);
  one->shutdown();
}

}  // namespace
}  // namespace platform::xpc
