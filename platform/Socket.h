#pragma once
// Small helpers for stream sockets.
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace plat {

// Writes all of `bytes` to the socket (blocking or not). With timeoutMs >= 0 it gives up once that
// many milliseconds have passed; with a negative value it waits as long as the peer takes. False
// when the peer is gone, the socket fails or the time ran out (part may have been written).
bool SendAll(int fd, std::string_view bytes, int timeoutMs = -1);

// The account of the program at the other end of the connected TCP socket `fd` (IPv4 or IPv6),
// when that end is a socket of this machine: the kernel's socket diagnostics find the socket whose
// own address pair is this connection's pair reversed, and tell the account that made it. Nothing
// when the other end cannot be told: it lies on another machine, the lookup failed, or the peer
// no longer holds its socket (a closed socket lingering in the kernel names no account).
std::optional<uid_t> LocalPeerAccount(int fd);
// The same answer from the kernel's table of TCP sockets (/proc/net/tcp, tcp6): the way taken when
// the socket diagnostics cannot be asked.
std::optional<uid_t> LocalPeerAccountByTable(int fd);

}  // namespace plat
