/*
 * Carries one fill request to the invoicing component over TCP and gives back its answer as UTF-8.
 * CallComponent splits the address, converts the request to GBK, connects, and sends the
 * access-code line plus the request. It then half-closes the connection and reads until the
 * component closes it. One deadline, computed once, covers connect, send and every read. Every
 * failure becomes a returnmsg-only answer from Failure instead of an exception.
 * InstallComponentLink registers a closure that rereads the address from the INI on each request.
 */
#include "ComponentLink.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>

#include "AppContext.h"
#include "CloudLogin.h"
#include "FillRequest.h"
#include "Gbk.h"
#include "Ini.h"
#include "LogFile.h"
#include "Socket.h"

namespace titles {
namespace {

// Only the reason is wrapped; no returncode is added, which is what marks the answer as a refusal.
std::string Failure(const std::string& why) { return "<returnmsg>" + why + "</returnmsg>"; }

// Clamped at 0 so an expired deadline makes poll return at once; a negative value would make poll
// wait without limit.
int RemainingMs(std::chrono::steady_clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A connected socket to host:port within the limit, or -1.
int Connect(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point end) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  // Tries each resolved address until one connects. The socket is non-blocking, so connect gives
  // EINPROGRESS and poll enforces the deadline. SO_ERROR is checked because a writable socket
  // alone does not mean the connect succeeded. A failed attempt closes its socket and moves to the
  // next address.
  for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      bool ok = false;
      if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::poll(&p, 1, RemainingMs(end)) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
             err == 0;
      }
      if (!ok) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  ::freeaddrinfo(list);
  return fd;
}

}  // namespace

std::string ComponentAddress(const AppContext& ctx) {
  const std::string address =
      plat::TIniFile(ProgramIniFile(ctx)).ReadString("SETTING", "fillcomponent", kDefaultComponentAddress);
  return address.empty() ? std::string(kDefaultComponentAddress) : address;
}

std::string CallComponent(const std::string& address, const std::string& request, const std::string& accessCode,
                          int timeoutMs) {
  // The last colon is used, so "[::1]:12390" splits at the port. A missing colon, an empty host or
  // an empty port is rejected.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    WriteLog("开票组件地址无效：" + address);
    return Failure("开票组件地址设置错误：" + address);
  }
  std::string host = address.substr(0, colon);
  // Brackets are stripped for getaddrinfo: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string gbk;
  if (!plat::Utf8ToGbk(request, gbk)) return Failure("填充请求含有无法转换的文字");

  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const int fd = Connect(host, address.substr(colon + 1), end);
  if (fd < 0) {
    WriteLog("无法连接开票组件：" + address);
    return Failure("无法连接开票组件，请确认开票组件已启动");
  }
  // Closing the write side tells the component the request is complete. It happens even when
  // sending failed, before the socket is closed.
  bool ok = plat::SendAll(fd, accessCode + "\n" + gbk, RemainingMs(end));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  bool closed = false;
  char buf[4096];
  // A poll timeout or error stops with ok false, and a zero-byte recv means the component closed.
  // EAGAIN simply loops; data is appended.
  while (ok && !closed) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(end)) != 1) {
      ok = false;
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) closed = true;
    if (n < 0 && errno != EAGAIN) ok = false;
    if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) {
    WriteLog("开票组件未及时应答：" + address);
    return Failure("开票组件无响应");
  }
  // An orderly close with no bytes received gets its own message.
  if (answer.empty()) return Failure("开票组件未返回结果");
  std::string utf8;
  if (!plat::GbkToUtf8(answer, utf8)) {
    WriteLog("开票组件应答不是GBK文本，不予采用");
    return Failure("开票组件返回的文本无效");
  }
  return utf8;
}

// Only a pointer is captured, so ctx must outlive the registered filler. Rereading the address per
// call lets an INI change take effect without reinstalling.
void InstallComponentLink(const AppContext& ctx) {
  const AppContext* context = &ctx;
  fill::SetFillComponent([context](const std::string& request, const std::string& accessCode) {
    return CallComponent(ComponentAddress(*context), request, accessCode);
  });
}

}  // namespace titles
