#pragma once
// Small helpers for stream sockets.
#include <string_view>

namespace plat {

// Writes all of `bytes` to the socket (blocking or not). With timeoutMs >= 0 it gives up once that
// many milliseconds have passed; with a negative value it waits as long as the peer takes. False
// when the peer is gone, the socket fails or the time ran out (part may have been written).
bool SendAll(int fd, std::string_view bytes, int timeoutMs = -1);

}  // namespace plat
