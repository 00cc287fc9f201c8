// The account at the other end of a TCP connection from this machine, as the kernel tells it, over
// real loopback sockets of both address families: the account of a client of this process, of a
// client that dropped to another account before it connected, and nothing once the client has let
// go of its socket (the kernel keeps such a socket for a while, and says root for it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "Socket.h"

namespace {

constexpr uid_t kOther = 65534;

// A listening socket on the loopback address of `family`, on a free port; -1 when the family is
// not there.
int Listen(int family, sockaddr_storage& where, socklen_t& length) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  where = {};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(where);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(where);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    length = sizeof in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Connect(const sockaddr_storage& where, socklen_t length) {
  const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client in a child process that becomes `uid` before it makes its socket, connects and holds
// the connection until the parent closes its end of `release`.
pid_t ClientAs(uid_t uid, const sockaddr_storage& where, socklen_t length, const int release[2]) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(release[1]);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
  const int fd = ::socket(where.ss_family, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) ::_exit(3);
  char byte;
  while (::read(release[0], &byte, 1) > 0) {
  }
  ::_exit(0);
}

// Waits until the other end has closed the connection (the read side sees its end).
bool SeesEnd(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// The way asked: the socket diagnostics (falling back to the table), or the table alone.
using Way = std::optional<uid_t> (*)(int);

class PeerAccount : public ::testing::TestWithParam<std::tuple<int, Way>> {};

TEST_P(PeerAccount, IsTheAccountOfTheClientsSocketWhileItHoldsIt) {
  const int family = std::get<0>(GetParam());
  const Way lookup = std::get<1>(GetParam());
  sockaddr_storage where{};
  socklen_t length = 0;
  const int listener = Listen(family, where, length);
  if (listener < 0) GTEST_SKIP() << "no loopback address of family " << family;

  // A client of this process.
  const int client = Connect(where, length);
  ASSERT_GE(client, 0);
  const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  EXPECT_EQ(lookup(served), ::geteuid());
  // Seen from the client, the other end is the served socket, this process's too.
  EXPECT_EQ(lookup(client), ::geteuid());

  // Once the client let go of its socket, nothing is told: the kernel's left-over of a closed
  // socket would say root.
  ::close(client);
  ASSERT_TRUE(SeesEnd(served));
  EXPECT_EQ(lookup(served), std::nullopt);
  ::close(served);

  // A client that became another account first is told as that account.
  if (::geteuid() == 0) {
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t pid = ClientAs(kOther, where, length, release);
    ASSERT_GT(pid, 0);
    ::close(release[0]);
    const int other = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(lookup(other), kOther);
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(SeesEnd(other));
    EXPECT_EQ(lookup(other), std::nullopt);
    ::close(other);
  }

  // Not a connection at all.
  EXPECT_EQ(lookup(listener), std::nullopt);
  ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(BothFamiliesBothWays, PeerAccount,
                         ::testing::Combine(::testing::Values(AF_INET, AF_INET6),
                                            ::testing::Values(&plat::LocalPeerAccount, &plat::LocalPeerAccountByTable)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == AF_INET ? "IPv4" : "IPv6") +
                                  (std::get<1>(info.param) == &plat::LocalPeerAccount ? "Diagnostics" : "Table");
                         });

}  // namespace
