// The DNS forwarder's handling of what clients send: the SERVFAIL answer built from a query,
// and the TCP framing read from a stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "helper/dns/forwarder.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_servfail(std::string_view query) {
  const std::string answer = zorv_tun::helper::macos::dns_forwarder::servfail(query);
  if (query.size() < 12) {
    check(answer.empty());
    return;
  }
  check(answer.size() >= 12 && answer.size() <= query.size());
  check(answer.compare(0, 2, query.substr(0, 2)) == 0);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(answer[i]); };
  check((byte(2) & 0x80) != 0);
  check((byte(3) & 0x0f) == 2);
  check((byte(3) & 0xf0) == (static_cast<unsigned char>(query[3]) & 0xf0));
  for (std::size_t i = 6; i < 12; ++i) check(answer[i] == 0);
  // Only whole questions are echoed; without them the question count is 0.
  if (answer.size() == 12) check(byte(4) == 0 && byte(5) == 0);
  check(answer.compare(12, std::string::npos, query.substr(12, answer.size() - 12)) == 0);
}

void check_frames(std::string_view stream) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  base::UniqueFd reader(fds[0]);
  {
    base::UniqueFd writer(fds[1]);
    // libFuzzer inputs stay far below the socket buffer, so this write never blocks.
    if (::write(writer.get(), stream.data(), stream.size()) !=
        static_cast<ssize_t>(stream.size())) {
      return;
    }
  }
  std::size_t consumed = 0;
  while (auto frame = zorv_tun::helper::macos::dns_forwarder::read_frame(reader.get())) {
    check(!frame->empty());
    consumed += 2 + frame->size();
    check(consumed <= stream.size());
    check(frame->compare(stream.substr(consumed - frame->size(), frame->size())) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_servfail(input);
  check_frames(input);
  return 0;
}
