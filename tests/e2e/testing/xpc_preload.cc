// An attacker's library, preloaded into a signed client: on load it connects to the service
// socket named by ZORV_PRELOAD_SOCKET, waits for the server to accept, and then replaces the
// process with the program named by ZORV_PRELOAD_EXEC, which keeps the connection (its
// descriptor number in ZORV_PROBE_FD). Built without the sanitizers: it runs before the
// sanitizer runtime of the program it is loaded into.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool read_all(int fd, unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, out, size);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

__attribute__((constructor)) void connect_then_exec() {
  const char* path = std::getenv("ZORV_PRELOAD_SOCKET");
  const char* next = std::getenv("ZORV_PRELOAD_EXEC");
  if (path == nullptr || next == nullptr) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::printf("PROBE refused (no connection)\n");
    std::fflush(stdout);
    ::_exit(0);
  }
  // The server's first frame says it accepted the connection; a refused one is closed.
  unsigned char header[4];
  unsigned char body[4096];
  if (read_all(fd, header, 4)) {
    const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | header[3];
    if (size <= sizeof body) read_all(fd, body, size);
  }
  char number[16];
  std::snprintf(number, sizeof number, "%d", fd);
  ::unsetenv("LD_PRELOAD");
  ::setenv("ZORV_HELPER_PROBE", "fd", 1);
  ::setenv("ZORV_PROBE_FD", number, 1);
  char filter[] = "--gtest_filter=HelperE2eProbe.*";
  std::string program(next);
  char* const argv[] = {program.data(), filter, nullptr};
  ::execv(next, argv);
  ::_exit(127);
}

}  // namespace
