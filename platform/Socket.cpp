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
#include <cstring>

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

}  // namespace

std::optional<uid_t> LocalPeerAccount(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t localLength = sizeof local, remoteLength = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0)
    return std::nullopt;
  const int family = local.ss_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  // The peer's socket has the client's address as its own and ours as the other end.
  End mine, theirs;
  if (!EndOf(local, family, mine) || !EndOf(remote, family, theirs)) return std::nullopt;

  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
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
  request.body.id.idiag_sport = theirs.port;
  request.body.id.idiag_dport = mine.port;
  std::memcpy(request.body.id.idiag_src, theirs.addr, sizeof theirs.addr);
  std::memcpy(request.body.id.idiag_dst, mine.addr, sizeof mine.addr);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The kernel answers while the send is made; the wait only bounds a kernel that does not.
  timeval tv{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::optional<uid_t> account;
  if (::sendto(nl, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do {
      n = ::recv(nl, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    int left = n > 0 ? static_cast<int>(n) : 0;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Only the very socket of this connection, still held by its program: a closed one waiting
      // out its last packets (inode 0) tells no account (the kernel says 0, root, for it).
      const bool same = m->idiag_family == family && m->id.idiag_sport == theirs.port &&
                        m->id.idiag_dport == mine.port &&
                        std::memcmp(m->id.idiag_src, theirs.addr, family == AF_INET ? 4 : 16) == 0 &&
                        std::memcmp(m->id.idiag_dst, mine.addr, family == AF_INET ? 4 : 16) == 0;
      if (same && m->idiag_inode != 0 && Connected(m->idiag_state)) account = m->idiag_uid;
      break;
    }
  }
  ::close(nl);
  return account;
}

}  // namespace plat
