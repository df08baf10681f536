// Loopback servers for tests of HTTP clients: an HTTPS server on 127.0.0.1 (port 0) whose
// certificate comes from a CA made at test time, a listener that never answers, and a
// port where nothing listens. Each object owns its sockets and threads and stops them
// when destroyed; build the handlers before `start`, from the test's thread.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace zorv_sim::testing {

// A throw-away certificate authority and a server certificate it signed for 127.0.0.1
// and localhost, all PEM. Never written anywhere but the test's memory.
struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
TestPki make_test_pki();

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Add handlers here before `start`.
  httplib::Server& server() { return *m_server; }
  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  void start();
  int port() const { return m_port; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  // The CA that signed the server certificate, for the client under test to trust.
  const std::string& ca_pem() const { return m_pki.ca_pem; }

 private:
  TestPki m_pki;
  std::unique_ptr<httplib::SSLServer> m_server;
  std::thread m_thread;
  int m_port = 0;
};

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the handshake
// and the peer then waits for an answer that never comes. A proxy node for the core's
// delay test, which only connects; closing it makes the node dead.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return m_port; }
  void close();

 private:
  int m_fd = -1;
  int m_port = 0;
};

// A loopback port that nothing listens on (bound once, then released). Two taken one after
// the other can be the same port, and any process may take it before it is bound again.
int unused_port();

// Moves the calling process (its calling thread, and what it starts from then on) into a new
// network namespace with only its loopback device, brought up: a port found free there stays
// free until this process binds it, whatever the rest of the machine opens meanwhile. Returns
// an error text, or the empty text on success. Call it before starting threads.
std::string enter_private_loopback();

}  // namespace zorv_sim::testing
