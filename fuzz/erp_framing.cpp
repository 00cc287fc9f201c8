// The framing of an ERP connection: whatever bytes a client sends and then closes, the service's
// reading ends (never waits for more) with the request a plain model of the framing gives: lines
// ended by LF (a CR before it dropped), each trimmed, joined up to the first line holding
// "</business>", with the line and size limits; that line may also end where the input ends.
//
// Input: the first byte chooses the size limit, the rest is what the client sends.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Common.h"
#include "ErpService.h"
#include "FuzzSupport.h"

namespace {

enum { kComplete, kClosed, kTimedOut, kLineTooLong, kTooLarge };

int Model(std::string_view bytes, std::size_t maxBytes, std::string& request) {
  std::size_t begin = 0;
  for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n', begin)) {
    std::size_t length = lf - begin;
    if (length > 0 && bytes[lf - 1] == '\r') --length;
    if (length > kErpMaxLineLength) return kLineTooLong;
    const std::string line = TrimText(bytes.substr(begin, length));
    begin = lf + 1;
    request += line;
    if (request.size() > maxBytes) return kTooLarge;
    if (line.find("</business>") != std::string::npos) return kComplete;
  }
  // The client closed after an unfinished line: when that line holds the end tag, it ends the
  // request as a line with its line end would.
  std::size_t partial = bytes.size() - begin;
  if (partial > 0 && bytes.back() == '\r') --partial;
  if (partial > kErpMaxLineLength) return kLineTooLong;
  const std::string line = TrimText(bytes.substr(begin, partial));
  if (line.find("</business>") == std::string::npos) return kClosed;
  request += line;
  return request.size() > maxBytes ? kTooLarge : kComplete;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  if (size == 0 || size > 100000) return 0;  // one socket buffer; the client never blocks
  const std::size_t maxBytes = data[0] < 128 ? 4u << 20 : data[0] * 16u;
  const std::string_view bytes = fuzz::AsText(data + 1, size - 1);

  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  int buffer = 1 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(pair[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(pair[1], SHUT_WR);

  std::string request;
  const int rc = ReadErpRequest(pair[0], 5000, maxBytes, request);
  ::close(pair[0]);
  ::close(pair[1]);
  if (sent < bytes.size()) return 0;  // the socket took less than all of it: nothing to compare

  std::string expected;
  const int model = Model(bytes, maxBytes, expected);
  FUZZ_CHECK(rc != kTimedOut);
  FUZZ_CHECK(rc == model);
  if (rc == kComplete) FUZZ_CHECK(request == expected);
  return 0;
}
