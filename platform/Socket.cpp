#include "Socket.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace plat {

bool SendAll(int fd, std::string_view bytes, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    int waitMs = -1;
    if (timeoutMs >= 0) {
      waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (waitMs <= 0) return false;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
  }
  return true;
}

namespace {

// The address and port of one end of a connection, as socket diagnostics spell them.
struct End {
  __be32 addr[4] = {0, 0, 0, 0};
  __be16 port = 0;
};

bool EndOf(const sockaddr_storage& a, int family, End& end) {
  if (a.ss_family != family) return false;
  if (family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    end.addr[0] = in.sin_addr.s_addr;
    end.port = in.sin_port;
    return true;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
  std::memcpy(end.addr, &in6.sin6_addr, sizeof end.addr);
  end.port = in6.sin6_port;
  return true;
}

// The states in which the peer's socket still carries this connection: never a listening or
// half-opened socket that happens to match a part of the pair.
bool Connected(unsigned state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

// This connection's two ends; false when `fd` is no connected IPv4 or IPv6 socket.
bool EndsOf(int fd, int& family, End& mine, End& theirs) {
  sockaddr_storage local{}, remote{};
  socklen_t localLength = sizeof local, remoteLength = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0)
    return false;
  family = local.ss_family;
  if (family != AF_INET && family != AF_INET6) return false;
  return EndOf(local, family, mine) && EndOf(remote, family, theirs);
}

// "ADDRESS:PORT" of /proc/net/tcp or tcp6: the address as the kernel's 32-bit words in hex, the
// port in hex.
bool ParseEnd(const char* text, int family, End& end) {
  const int words = family == AF_INET ? 1 : 4;
  for (int w = 0; w < words; ++w) {
    unsigned value = 0;
    if (std::sscanf(text + 8 * w, "%8X", &value) != 1) return false;
    end.addr[w] = static_cast<__be32>(value);
  }
  unsigned port = 0;
  if (text[8 * words] != ':' || std::sscanf(text + 8 * words + 1, "%4X", &port) != 1) return false;
  end.port = htons(static_cast<uint16_t>(port));
  return true;
}

bool SameEnd(const End& a, const End& b, int family) {
  return a.port == b.port && std::memcmp(a.addr, b.addr, family == AF_INET ? 4 : 16) == 0;
}

}  // namespace

std::optional<uid_t> LocalPeerAccountByTable(int fd) {
  int family = 0;
  End mine, theirs;
  if (!EndsOf(fd, family, mine, theirs)) return std::nullopt;
  std::ifstream table(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ..."
    char local[64], remote[64];
    unsigned state = 0, uid = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%*s %63s %63s %X %*s %*s %*s %u %*s %lu", local, remote, &state, &uid, &inode) != 5)
      continue;
    End own, other;
    if (!ParseEnd(local, family, own) || !ParseEnd(remote, family, other)) continue;
    if (!SameEnd(own, theirs, family) || !SameEnd(other, mine, family)) continue;
    if (inode == 0 || !Connected(state)) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

namespace {

// The socket of this network namespace whose own end is `own` and whose other end is `other`, as
// the socket diagnostics tell it: 1 found (`found` holds it), 0 no such socket, -1 not answered.
int Diagnose(int nl, int family, const End& own, const End& other, inet_diag_msg& found) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its whole address pair
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<__u8>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = own.port;
  request.body.id.idiag_dport = other.port;
  std::memcpy(request.body.id.idiag_src, own.addr, sizeof own.addr);
  std::memcpy(request.body.id.idiag_dst, other.addr, sizeof other.addr);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request))
    return -1;
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n;
  do {
    n = ::recv(nl, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  int left = n > 0 ? static_cast<int>(n) : 0;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
  if (!NLMSG_OK(h, left)) return -1;
  if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
    return static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT ? 0 : -1;
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return -1;
  std::memcpy(&found, NLMSG_DATA(h), sizeof found);
  // Only the very socket asked for (a lookup may fall back on a listening socket of the port).
  const std::size_t size = family == AF_INET ? 4 : 16;
  const bool same = found.idiag_family == family && found.id.idiag_sport == own.port &&
                    found.id.idiag_dport == other.port && std::memcmp(found.id.idiag_src, own.addr, size) == 0 &&
                    std::memcmp(found.id.idiag_dst, other.addr, size) == 0;
  return same ? 1 : 0;
}

}  // namespace

std::optional<uid_t> LocalPeerAccount(int fd) {
  int family = 0;
  End mine, theirs;
  if (!EndsOf(fd, family, mine, theirs)) return std::nullopt;
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return LocalPeerAccountByTable(fd);
  // The kernel answers while the request is sent; the wait only bounds a kernel that does not.
  timeval tv{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The peer's socket has the client's end as its own and ours as the other end.
  inet_diag_msg found{};
  int peer = Diagnose(nl, family, theirs, mine, found);
  // A kernel without diagnostics for this family answers as for no socket: when it does not even
  // find this side's own socket, the kernel's table is asked instead.
  inet_diag_msg self{};
  const bool works = peer == 1 || (peer == 0 && Diagnose(nl, family, mine, theirs, self) == 1);
  ::close(nl);
  if (!works) return LocalPeerAccountByTable(fd);
  // A closed socket waiting out its last packets (inode 0) tells no account: the kernel says 0,
  // root, for it.
  if (peer != 1 || found.idiag_inode == 0 || !Connected(found.idiag_state)) return std::nullopt;
  return found.idiag_uid;
}

}  // namespace plat
