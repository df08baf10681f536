/*
 * Builds a throw-away PKI with OpenSSL and runs loopback listeners for client tests. make_test_pki
 * creates a self-signed CA and a server certificate signed by it, and hands both back as PEM text,
 * so no OpenSSL handle outlives the call. HttpsServer parses the server's PEM back into handles
 * for httplib, and its start binds before the serving thread exists, so the port is known once
 * start returns. Checks made with require abort the process, while enter_private_loopback reports
 * failure as text.
 */
#include "sim/testing/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/process.h"

namespace zorv_sim::testing {

namespace {

// Test set-up that cannot go on: stop with a clear line rather than a confusing failure.
void require(bool ok, const char* what) {
  // Unlike assert, this check stays in builds with NDEBUG, so callers may put calls with side
  // effects, such as bind, inside the condition.
  if (!ok) {
    std::fprintf(stderr, "test server set-up failed: %s\n", what);
    std::abort();
  }
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  require(key != nullptr, "key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid" are computed from the certificates in this context, so the
  // subject's public key must be set before its extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "certificate extension");
  // The certificate stores a copy (-1 appends it), so the extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  require(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates small clock differences; offsets are in seconds from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2L * 24 * 3600);
  X509_set_pubkey(cert, key);
  // This pointer belongs to the certificate: adding an entry edits the subject in place, and it
  // must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied before BIO_free.
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and read_key needs no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

X509* read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  require(cert != nullptr, "reading the server certificate");
  return cert;
}

EVP_PKEY* read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  require(key != nullptr, "reading the server key");
  return key;
}

// The returned socket is bound but not listening, and the caller owns it.
int bound_loopback_socket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  require(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  socklen_t length = sizeof addr;
  require(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0, "getsockname");
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

TestPki make_test_pki() {
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "zorv test CA", 1);
  // Issuer equal to subject makes this a self-signed root; the server certificate must name the
  // same issuer for the chain to link.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Needed before the server certificate is built: its "keyid:always" copies this identifier and
  // fails without it.
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions; a later change would
  // invalidate it.
  require(X509_sign(ca, ca_key, EVP_sha256()) > 0, "signing the CA");

  EVP_PKEY* server_key = new_key();
  X509* server = new_cert(server_key, "127.0.0.1", 2);
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  add_ext(server, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(server, ca, NID_key_usage, "critical,digitalSignature");
  add_ext(server, ca, NID_ext_key_usage, "serverAuth");
  // Clients match an address in a URL against IP entries, not DNS ones, so url() depends on the
  // first entry.
  add_ext(server, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_ext(server, ca, NID_authority_key_identifier, "keyid:always");
  require(X509_sign(server, ca_key, EVP_sha256()) > 0, "signing the server certificate");

  TestPki pki{cert_pem(ca), cert_pem(server), key_pem(server_key)};
  X509_free(server);
  EVP_PKEY_free(server_key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return pki;
}

HttpsServer::HttpsServer() : m_pki(make_test_pki()) {
  X509* cert = read_cert(m_pki.server_cert_pem);
  EVP_PKEY* key = read_key(m_pki.server_key_pem);
  // The server takes its own references.
  m_server = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  require(m_server->is_valid(), "TLS context of the test server");
  // Idle kept-alive connections would hold the server's workers at shutdown.
  m_server->set_keep_alive_timeout(1);
}

void HttpsServer::start() {
  m_port = m_server->bind_to_any_port("127.0.0.1");
  require(m_port > 0, "binding the test server");
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
}

HttpsServer::~HttpsServer() {
  if (m_thread.joinable()) {
    // stop() only takes effect once the loop runs; the socket already listens, so this
    // wait is short.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_server->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    m_server->stop();
    m_thread.join();
  }
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

SilentServer::SilentServer() {
  m_fd = bound_loopback_socket(&m_port);
  // Connections are never accepted, so the queue must hold every delay test of a run.
  require(::listen(m_fd, 64) == 0, "listen");
}

SilentServer::~SilentServer() { close(); }

void SilentServer::close() {
  if (m_fd >= 0) ::close(m_fd);
  // Resetting to -1 makes a second close harmless, as when the destructor follows an explicit
  // close.
  m_fd = -1;
}

int unused_port() {
  int port = 0;
  int fd = bound_loopback_socket(&port);
  ::close(fd);
  return port;
}

std::string enter_private_loopback() {
  // Creating a network namespace needs privileges; without them the caller gets the errno text.
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  auto done = base::run(base::Command{.argv = {"/usr/sbin/ip", "link", "set", "lo", "up"}},
                        std::chrono::seconds(10));
  if (!done) return done.error().message;
  if (!done->status.success()) return "ip link set lo up: " + done->err;
  return {};
}

}  // namespace zorv_sim::testing
