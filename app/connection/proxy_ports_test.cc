#include "app/connection/proxy_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "base/fs.h"

namespace zorv_cli_lib::proxy_ports {
namespace {

// Holds 127.0.0.1:port with a listener for the life of the object.
class Taken {
 public:
  explicit Taken(std::uint16_t port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_ok = bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
           listen(m_fd.get(), 1) == 0;
  }
  bool ok() const { return m_ok; }

 private:
  base::UniqueFd m_fd;
  bool m_ok = false;
};

TEST(ClashPort, WalksUpFromTheOffsetWrapsAndSkipsTheMixedRange) {
  struct Case {
    const char* name;
    std::uint32_t offset;
    std::set<std::uint16_t> taken;  // empty: every port free
    bool all_taken;
    std::optional<std::uint16_t> expected;
  };
  std::set<std::uint16_t> top;
  for (std::uint32_t p = 24990; p <= 25000; ++p) top.insert(static_cast<std::uint16_t>(p));
  const std::vector<Case> cases = {
      {"start free", 1234, {}, false, 16234},
      {"next one up", 0, {15000, 15001}, false, 15002},
      {"wraps past 25000", 9990, top, false, 15000},
      {"skips the mixed range", 2890, {}, false, 17900},
      {"lands inside the mixed range", 2895, {}, false, 17900},
      {"everything taken", 42, {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    std::set<std::uint16_t> tried;
    auto got = clash_port_walk(c.offset, [&](std::uint16_t port) {
      tried.insert(port);
      return !c.all_taken && c.taken.count(port) == 0;
    });
    EXPECT_EQ(got, c.expected) << c.name;
    for (std::uint16_t p = kMixedRange.first; p <= kMixedRange.last; ++p) {
      EXPECT_EQ(tried.count(p), 0u) << c.name << " tried " << p;
    }
  }
  std::size_t tried_all = 0;
  clash_port_walk(0, [&](std::uint16_t) {
    ++tried_all;
    return false;
  });
  EXPECT_EQ(tried_all, 10001u - 10u);
}

TEST(ClashPort, RealPortsStayInRange) {
  for (int i = 0; i < 20; ++i) {
    auto port = clash_port();
    ASSERT_TRUE(port);
    EXPECT_GE(*port, kClashFirst);
    EXPECT_LE(*port, kClashLast);
    EXPECT_FALSE(kMixedRange.contains(*port)) << *port;
  }
}

// The first port of a block of ten that this test holds whole: below the kernel's range of
// ports for outgoing connections, so that no connection of another process takes one while the
// test has let it go, and below it by enough to miss the core's ranges' neighbours.
std::uint16_t held_block(std::vector<std::unique_ptr<Taken>>& held) {
  unsigned low = 32768;
  unsigned high = 60999;
  if (auto range = base::read_file("/proc/sys/net/ipv4/ip_local_port_range")) {
    std::sscanf(range->c_str(), "%u %u", &low, &high);
  }
  for (unsigned first = low - 110; first > 26000 && first + 10 < low; first -= 10) {
    held.clear();
    for (unsigned p = first; p < first + 10; ++p) {
      held.push_back(std::make_unique<Taken>(static_cast<std::uint16_t>(p)));
      if (!held.back()->ok()) break;
    }
    if (held.size() == 10 && held.back()->ok()) return static_cast<std::uint16_t>(first);
  }
  held.clear();
  return 0;
}

TEST(FreePortIn, FirstFreeOfTheRange) {
  std::vector<std::unique_ptr<Taken>> held;
  const std::uint16_t first = held_block(held);
  ASSERT_NE(first, 0) << "no block of ten free ports below the outgoing range";
  const std::uint16_t last = first + 9;
  EXPECT_EQ(free_port_in(first, last), std::nullopt);
  EXPECT_FALSE(port_is_free(first));

  held[2].reset();
  held[5].reset();
  EXPECT_EQ(free_port_in(first, last), first + 2);
  EXPECT_EQ(free_port_in(last, first), std::nullopt);  // empty range
}

}  // namespace
}  // namespace zorv_cli_lib::proxy_ports
