// Hands a descriptor to another process over a Unix socket, as tests of who may speak on a
// connection do. Both use only the stack and one system call, so a forked child may call them.
#pragma once

namespace base {

// Sends `fd` with a one-byte message; false when the message did not go.
bool send_fd(int channel, int fd);
// The descriptor of the next message (close-on-exec), or -1 when none came with it.
int receive_fd(int channel);

}  // namespace base
