#pragma once
// A plain socket client of the ERP service: connect (from a chosen loopback address), send, read
// the reply until the service closes. Blocking calls on the calling thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "Socket.h"

namespace erp_test {

// A loopback connection to the port (on address `to`) from the given local address (each
// 127.0.0.x is a client address of its own); -1 on failure.
inline int Connect(int port, const char* from = "127.0.0.1", const char* to = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, to, &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using plat::SendAll;

// What came back until the service closed the connection; nullopt when it reset the connection or
// nothing came within `limit`.
inline std::optional<std::string> ReadToEnd(int fd, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return got;
    if (n < 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// One request, one reply (GBK bytes in and out), on the calling thread.
inline std::optional<std::string> Exchange(int port, const std::string& bytes) {
  const int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> reply;
  if (SendAll(fd, bytes)) reply = ReadToEnd(fd);
  ::close(fd);
  return reply;
}

}  // namespace erp_test
