/*
 * Sending and receiving start from the same stack message, whose header points at its own byte and
 * control buffer; sending fills the control part before the system call, and receiving reads it
 * afterwards.
 */
#include "base/testing/fd_passing.h"

#include <sys/socket.h>

#include <cstring>

namespace base {
namespace {

// A one-byte message with room for one descriptor.
struct FdMessage {
  FdMessage() {
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  // The header holds pointers into this object, so a copy would still point at the original's
  // buffers.
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;

  char byte = 'x';
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr message{};
};

}  // namespace

bool send_fd(int channel, int fd) {
  FdMessage m;
  cmsghdr* c = CMSG_FIRSTHDR(&m.message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(channel, &m.message, MSG_NOSIGNAL) == 1;
}

int receive_fd(int channel) {
  FdMessage m;
  // End of stream returns 0, so it gives -1 just as an error does.
  if (::recvmsg(channel, &m.message, MSG_CMSG_CLOEXEC) <= 0) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m.message);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

}  // namespace base
