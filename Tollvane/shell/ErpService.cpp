#include "ErpService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "AppContext.h"
#include "Common.h"
#include "ErpLogBudget.h"
#include "Gbk.h"
#include "Ini.h"
#include "LogFile.h"
#include "Socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kServiceWorking[] = "正在执行开票...";
constexpr char kServiceStarted[] = "服务已启动...";
constexpr char kEndTag[] = "</business>";

// After the reply the connection is closed gently: the client's unread bytes are drained for a
// short while, so that closing does not reset the connection before the client has read the reply.
constexpr int kDrainMs = 1000;
constexpr std::size_t kDrainMaxBytes = 1u << 20;
// A connection that gave way to a newer one is told so and then read for up to evictedDrainMs
// (until its client closes or has sent the rest of its request): a client still sending pieces
// reads the busy text instead of a reset. Past kMaxDraining such connections at once, they are
// closed at once.
constexpr int kMaxDraining = 128;
// While connections wait for a place, the acceptor looks this often for one grown old enough to
// give way.
constexpr int kQueueTickMs = 50;

struct Exchange {
  enum class State { Waiting, Taken, Done, Cancelled };
  std::string request;
  std::string reply;
  int fd = -1;           // the connection, open while the exchange is Waiting or Taken
  std::string out;       // the reply's bytes as they go out
  std::size_t sent = 0;  // of `out`, written by the dispatching thread
  bool broken = false;   // the connection failed while the reply was written
  bool started = false;  // StartReply ran: the reply is logged and `out` holds it
  bool open = false;     // the connection was not reset when the reply was made
  bool finished = false; // the reply's outcome is settled (FinishErpReply ran, the write side shut)
  ErpAfterReply after;   // what waits for the reply to reach the client
  ErpPeer peer;          // the account at the other end, told while the client waited for its reply
  ErpLogBudget::Request log;  // its day-log entries (the "输入：" entry until its dispatch begins)
  State state = State::Waiting;
  std::mutex mutex;
  std::condition_variable cv;
};

enum class ReadResult { Complete, Closed, TimedOut, LineTooLong, TooLarge, Evicted };

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Reads lines (LF ends a line, a CR before it is dropped), trims each and joins them until the
// first line that holds the end tag. Works on the GBK bytes: the bytes of LF, CR, blanks and of
// "</business>" never occur inside a GBK double-byte character. The line that holds the end tag
// may also end where the input ends: the client closed or shut its sending side after it, or went
// silent for idleMs after it. Waits at most idleMs for each next piece, and never beyond the
// deadline; `received` tells whether any byte came, `progress` (when given) counts the bytes and
// `lined` the bytes of whole lines.
// `first`: bytes of the connection read before. With fd -1 and the deadline now it only tells
// whether `first` holds the whole request. A readable `wakeFd` ends the read (Evicted).
ReadResult ReadRequest(int fd, Clock::time_point deadline, int idleMs, std::size_t maxBytes, std::string& request,
                       bool& received, std::string first = {}, int wakeFd = -1,
                       std::atomic<std::size_t>* progress = nullptr, std::atomic<std::size_t>* lined = nullptr) {
  received = !first.empty();
  std::string pending = std::move(first);
  std::size_t scanned = 0;  // bytes of `pending` known to hold no LF
  char chunk[16384];
  // The unfinished last line, when it holds the end tag: the input ended after it.
  auto lastLine = [&]() -> bool {
    std::string_view rest(pending);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    const std::string line = TrimText(rest);
    if (line.find(kEndTag) == std::string::npos) return false;
    request += line;
    return true;
  };
  // Where the input ends: that line ends the request, held to the same size limit as one ended by LF.
  auto atEnd = [&](ReadResult otherwise) {
    if (!lastLine()) return otherwise;
    return request.size() > maxBytes ? ReadResult::TooLarge : ReadResult::Complete;
  };
  for (;;) {
    std::size_t begin = 0;
    for (std::size_t lf = pending.find('\n', scanned); lf != std::string::npos; lf = pending.find('\n', begin)) {
      std::size_t length = lf - begin;
      if (length > 0 && pending[lf - 1] == '\r') --length;
      if (length > kErpMaxLineLength) return ReadResult::LineTooLong;
      const std::string line = TrimText(std::string_view(pending).substr(begin, length));
      if (lined) lined->fetch_add(lf + 1 - begin, std::memory_order_relaxed);
      begin = lf + 1;
      request += line;
      if (request.size() > maxBytes) return ReadResult::TooLarge;
      if (line.find(kEndTag) != std::string::npos) return ReadResult::Complete;
    }
    pending.erase(0, begin);
    scanned = pending.size();
    std::size_t partial = pending.size();
    if (partial > 0 && pending.back() == '\r') --partial;
    if (partial > kErpMaxLineLength) return ReadResult::LineTooLong;
    if (fd < 0) return ReadResult::TimedOut;

    const int wait = std::min(RemainingMs(deadline), idleMs);
    if (wait <= 0) return atEnd(ReadResult::TimedOut);
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int r = ::poll(p, wakeFd >= 0 ? 2 : 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadResult::Closed;
    }
    if (wakeFd >= 0 && p[1].revents != 0) return ReadResult::Evicted;
    if (r == 0) return atEnd(ReadResult::TimedOut);
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got == 0) return atEnd(ReadResult::Closed);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ReadResult::Closed;
    }
    received = true;
    if (progress) progress->fetch_add(static_cast<std::size_t>(got), std::memory_order_relaxed);
    pending.append(chunk, static_cast<std::size_t>(got));
  }
}

bool WriteAll(int fd, std::string_view bytes, int timeoutMs) {
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True when the connection is gone: the client reset it (or the connection broke). A client that
// closed or shut its sending side after its request is not gone: many clients half-close to say
// they have sent everything (nc -N, scripts) and then read the reply. Whether a client that closed
// for good is still there shows only when its reply is written (Delivered).
bool Broken(int fd) {
  pollfd p{fd, 0, 0};
  if (::poll(&p, 1, 0) < 0) return true;
  if (p.revents & (POLLERR | POLLNVAL)) return true;
  tcp_info info{};
  socklen_t length = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE;
}

// True when every byte written to the connection has been acknowledged by the client's side: the
// client's system took the whole reply into a socket the client still held. That stays known after
// a reset (the send queue keeps what was never acknowledged), so a client that read its reply and
// then reset the connection counts as served. A client that closed its socket for good before the
// reply came answers it with a reset and acknowledges nothing; and a reset that comes before the
// acknowledgement (a client's system that delays it) proves nothing, since the system takes no
// acknowledgement from a reset.
bool Acknowledged(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
}

// Waits (at most until the deadline) until the reply written is acknowledged; false when the
// connection broke or the time ran out first.
bool Delivered(int fd, Clock::time_point deadline) {
  int step = 1;
  for (;;) {
    if (Acknowledged(fd)) return true;
    if (Broken(fd)) return false;
    const int left = RemainingMs(deadline);
    if (left == 0) return false;
    pollfd p{fd, 0, 0};  // wakes early on an error or a reset
    ::poll(&p, 1, std::min(step, left));
    step = std::min(step * 2, 50);
  }
}

void Drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kDrainMs);
  char buffer[4096];
  std::size_t total = 0;
  while (total < kDrainMaxBytes) {
    const int wait = RemainingMs(deadline);
    if (wait == 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

std::string ToGbk(const std::string& utf8) { return plat::Utf8ToGbk(utf8); }

// The reply logged and made into the bytes the connection sends. With `send`, called by the thread
// that dispatched it, under the exchange's lock while the connection's thread waits (so the socket
// is open), it is also written as far as the socket takes it without waiting: the client has its
// reply, and the end of it, without waiting for a second thread to wake (on a virtual machine an
// idle core can take a fifth of a millisecond to wake). What does not fit, or is not yet
// acknowledged, is left to the connection's thread (`sent` says where it goes on). What the reply
// reports as done is settled once the client's side acknowledged the whole reply, and the write
// side is closed only after that: the client reads the reply up to its end, and a client that
// sees the end and names the same file again never meets the old job.
void StartReply(Exchange& ex, const std::string& reply, bool send) {
  ex.started = true;
  const bool open = !Broken(ex.fd);
  ex.open = open;
  bool converted = true;
  if (!reply.empty() && !plat::Utf8ToGbk(reply, ex.out)) {
    converted = false;
    ex.out = ToGbk(kErpUnknownError);
  }
  auto settle = [&](bool delivered) {
    FinishErpReply(ex.after, delivered);
    if (delivered) ::shutdown(ex.fd, SHUT_WR);
    ex.finished = true;
  };
  if (send && !open) {
    ex.broken = true;
    settle(false);
  } else if (send && ex.out.empty()) {
    settle(true);
  } else if (send) {
    ssize_t n;
    do {
      n = ::send(ex.fd, ex.out.data(), ex.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ex.broken = errno != EAGAIN && errno != EWOULDBLOCK;
      if (ex.broken) settle(false);
    } else {
      ex.sent = static_cast<std::size_t>(n);
      // On loopback the acknowledgement has usually come by now; else the connection's thread waits.
      if (ex.sent == ex.out.size() && Acknowledged(ex.fd)) settle(true);
    }
  }
  // The log lines come after the bytes are on their way: the client does not wait for them.
  if (open) WriteLog(ErpHead(reply, kErpLogWhole, true), "", "输出：");
  if (!converted) WriteLog("ERP回复含有不能写成GBK的字符，改回未知错误");
}

// The day-log entries a request's dispatch writes on the GUI thread, to the port's budget. What a
// nested event loop runs meanwhile (a box shown during the dispatch lets timers and other events
// run) is not the request's and is written as it comes.
class RequestTap : public LogTap {
 public:
  RequestTap(ErpLogBudget& budget, ErpLogBudget::Request& request)
      : budget_(budget), request_(request), level_(LoopLevel()) {}
  bool Take(std::string_view entry) override {
    return LoopLevel() == level_ && budget_.Take(request_, entry);
  }
  void Work() override {
    if (LoopLevel() == level_) budget_.Work(request_);
  }

 private:
  static int LoopLevel() {
    QThread* thread = QThread::currentThread();
    return thread ? thread->loopLevel() : 0;
  }
  ErpLogBudget& budget_;
  ErpLogBudget::Request& request_;
  int level_;
};

}  // namespace

struct ErpService::Core : std::enable_shared_from_this<ErpService::Core> {
  explicit Core(AppContext& c, ErpServiceOptions o)
      : ctx(c),
        options(std::move(o)),
        budget(options.logBudgetBytes, std::chrono::milliseconds(options.logPeriodMs)) {}

  // A served connection. Its thread runs detached and takes its entry out of `conns` as its last
  // step under the mutex: the acceptor never waits for a thread to end (joining one that is still
  // on its way out held up the next accept under a busy storm), and Deactivate waits for `conns`
  // to empty instead.
  struct Conn {
    int fd = -1;
    int wake = -1;      // an eventfd: written when the connection is to give way
    uint32_t peer = 0;  // the client's IPv4 address
    Clock::time_point since;  // accepted
    std::atomic<std::size_t> received{0};  // bytes of its request read so far
    std::atomic<std::size_t> lined{0};     // of those, bytes of whole lines
    bool handed = false;      // its whole request came and was handed over
    bool evicted = false;     // told to make room; its thread is on its way out
    bool answered = false;    // its reply is written (or could not be): it holds no place
  };
  // A connection accepted while every place was taken: it waits for one, in turn.
  struct Waiting {
    int fd = -1;
    uint32_t peer = 0;
    Clock::time_point since;
  };
  // A connection given a place with its whole request already read: handed over by the acceptor.
  struct Placed {
    intptr_t ticket = 0;
    plat::HWND target = 0;
    std::shared_ptr<Exchange> ex;
  };

  AppContext& ctx;
  std::mutex lifecycle;  // Activate / Deactivate, one at a time

  mutable std::mutex mutex;  // everything below
  ErpServiceOptions options;
  ErpServiceOptions running;  // the options of the active listener
  ErpDispatchHooks hooks;
  plat::HWND window = 0;
  std::function<void(const std::string&)> textHook;
  std::string lastError;
  bool active = false;
  bool stopping = false;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  int placeEvent = -1;  // an eventfd: written when a place may have fallen free
  int port = 0;
  std::thread acceptor;
  std::map<long long, Conn> conns;
  std::deque<Waiting> waiting;
  std::condition_variable connsGone;  // signalled when a connection leaves `conns`
  long long nextConn = 1;
  std::map<intptr_t, std::shared_ptr<Exchange>> exchanges;
  std::mt19937_64 rng{std::random_device{}()};
  Counters counters;  // dispatched
  std::atomic<long long> acceptedCount{0};
  std::atomic<long long> busyCount{0};
  std::atomic<int> draining{0};  // connections that gave way and are still read
  ErpLogBudget budget;           // what the connections' requests make the day log hold
  // GUI thread only: a dispatch is running, and the tickets that arrived meanwhile through a nested
  // event loop (a box shown during the dispatch); they are handed over again after it.
  bool dispatching = false;
  std::vector<intptr_t> deferred;

  int Activate();
  void Deactivate();
  void AcceptLoop();
  void Serve(long long id, int fd, std::string first);
  void Finish(long long id, int fd, intptr_t ticket, const std::shared_ptr<Exchange>& ex);
  void CloseConn(long long id, int fd, bool gently);
  void Answered(long long id);
  void SignalPlaceLocked() {
    if (placeEvent < 0 || waiting.empty()) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(placeEvent, &one, sizeof one);
  }
  void PlaceWaitingLocked(std::vector<Placed>& placed, std::vector<int>& expired);
  bool PlaceLocked(int fd, uint32_t peer, Placed& placed);
  void GiveWay(long long id, int fd);
  bool Evicted(long long id);
  Conn* PickVictimLocked(uint32_t peer, bool peerFull);
  std::shared_ptr<Exchange> RegisterLocked(long long id, std::string request, int fd, intptr_t& ticket,
                                           plat::HWND& target);
  void Send(intptr_t ticket, plat::HWND target, const std::shared_ptr<Exchange>& ex);
  bool Post(plat::HWND target, intptr_t ticket);
  intptr_t OnRequest(intptr_t wParam, intptr_t lParam);
};

int ErpService::Core::Activate() {
  std::lock_guard<std::mutex> turn(lifecycle);
  ErpServiceOptions o;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (active) return 0;
    o = options;
  }
  // `why` is said in the program's own words, once: the window puts it after "端口N无法打开：".
  const std::string where = "ERP服务端口" + std::to_string(o.port) + "无法打开：";
  auto fail = [&](const std::string& why, int fd) {
    if (fd >= 0) ::close(fd);
    WriteLog(where + why, "", "ERP服务：");
    std::lock_guard<std::mutex> lock(mutex);
    lastError = why;
    return -1;
  };
  auto systemError = [](int err) { return "系统错误" + std::to_string(err); };

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  if (o.port < 0 || o.port > 65535) return fail("端口号无效", -1);
  if (o.bindAddress.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (::inet_pton(AF_INET, o.bindAddress.c_str(), &addr.sin_addr) != 1) {
    // The INI keeps what follows a value on its line (as Windows profile files do): a comment
    // written after the address is part of it.
    std::string why = "ERP服务地址(erpbind)无效：" + o.bindAddress;
    if (o.bindAddress.find(';') != std::string::npos) why += "(注释须单独成行)";
    return fail(why, -1);
  }

  // Not blocking: the acceptor takes every queued connection on one wake-up and stops when none is left.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("无法创建网络连接(" + systemError(errno) + ")", -1);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    if (err == EADDRINUSE) return fail("端口已被占用", fd);
    if (err == EADDRNOTAVAIL) return fail("地址" + o.bindAddress + "不是本机的地址(erpbind)", fd);
    if (err == EACCES || err == EPERM) return fail("没有使用这个端口的权限", fd);
    return fail(systemError(err), fd);
  }
  if (::listen(fd, SOMAXCONN) != 0) return fail("无法监听(" + systemError(errno) + ")", fd);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail("无法启动(" + systemError(errno) + ")", fd);
  const int placed = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (placed < 0) {
    ::close(wake[0]);
    ::close(wake[1]);
    return fail("无法启动(" + systemError(errno) + ")", fd);
  }

  std::lock_guard<std::mutex> lock(mutex);
  listenFd = fd;
  wakeRead = wake[0];
  wakeWrite = wake[1];
  placeEvent = placed;
  port = ntohs(bound.sin_port);
  running = o;
  budget.SetLimits(o.logBudgetBytes, std::chrono::milliseconds(o.logPeriodMs));
  stopping = false;
  active = true;
  lastError.clear();
  try {
    acceptor = std::thread([self = shared_from_this()] { self->AcceptLoop(); });
  } catch (const std::exception& e) {
    ::close(listenFd);
    ::close(wakeRead);
    ::close(wakeWrite);
    ::close(placeEvent);
    listenFd = wakeRead = wakeWrite = placeEvent = -1;
    port = 0;
    active = false;
    lastError = "无法启动服务线程";
    WriteLog(where + lastError, "", "ERP服务：");
    return -1;
  }
  return 0;
}

void ErpService::Core::Deactivate() {
  std::lock_guard<std::mutex> turn(lifecycle);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!active) return;
    stopping = true;
    for (auto& [ticket, ex] : exchanges) {
      std::lock_guard<std::mutex> exLock(ex->mutex);
      if (ex->state == Exchange::State::Waiting || ex->state == Exchange::State::Taken)
        ex->state = Exchange::State::Cancelled;
      ex->cv.notify_all();
    }
    for (auto& [id, conn] : conns)
      if (conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
  }
  const char byte = 'x';
  while (::write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
  }
  acceptor.join();

  std::unique_lock<std::mutex> lock(mutex);
  connsGone.wait(lock, [&] { return conns.empty(); });
  ::close(listenFd);
  ::close(wakeRead);
  ::close(wakeWrite);
  ::close(placeEvent);
  listenFd = wakeRead = wakeWrite = placeEvent = -1;
  port = 0;
  active = false;
  stopping = false;
  exchanges.clear();
  lock.unlock();
  budget.Flush();
}

namespace {

// A connection answered at once (busy), with no thread of its own. Closing a socket while bytes of
// the client lie unread in it resets the connection, and a reset can overtake the reply on its way
// to the client. So what the client sent is read away first: when its whole request is there (the
// line that holds the end tag has come with its line end), the reply is written and the
// connection closed at once, which ends it with the reply and a plain close. Otherwise the write
// side is closed after the reply and the acceptor watches the connection, reading what comes,
// until the client closes, its request is complete, or kBusyLingerMs passed: long enough for a
// client that sends its request in pieces at a client's pace to send them all and then read the
// answer, where closing earlier would reset it in the middle of its sending.
constexpr int kBusyLingerMs = 5000;
struct Lingering {
  int fd = -1;
  Clock::time_point deadline;
  std::size_t drained = 0;
  bool tagSeen = false;   // the end tag has come
  bool complete = false;  // and the line end after it: the client has sent all it will send
  std::string carry;      // the last bytes read, for an end tag split over two reads
};
constexpr std::size_t kMaxLingering = 512;
constexpr std::size_t kCarry = sizeof kEndTag - 2;

void Scan(Lingering& l, std::string_view bytes) {
  if (l.tagSeen) {
    l.complete = bytes.find('\n') != std::string_view::npos;
    return;
  }
  std::string window;
  window.reserve(l.carry.size() + bytes.size());
  window.append(l.carry).append(bytes);
  const std::size_t tag = window.find(kEndTag);
  if (tag != std::string::npos) {
    l.tagSeen = true;
    l.complete = window.find('\n', tag) != std::string::npos;
    return;
  }
  l.carry = window.substr(window.size() > kCarry ? window.size() - kCarry : 0);
}

// Reads what the client sent without waiting. True when the connection is done with: the client
// closed it or broke it, or sent more than is worth reading.
bool DrainNow(Lingering& l) {
  char sink[4096];
  for (;;) {
    const ssize_t n = ::recv(l.fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      l.drained += static_cast<std::size_t>(n);
      if (!l.complete) Scan(l, std::string_view(sink, static_cast<std::size_t>(n)));
      if (l.drained >= kDrainMaxBytes) return true;
      // A short read took everything there was; asking again would only say so.
      if (l.complete && static_cast<std::size_t>(n) < sizeof sink) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

// A connection that gave way to a newer one: the busy text (it fits any send buffer), the write
// side closed, and what the client still sends read away until it closes, has sent the rest of its
// request, or `ms` passed: closing over unread bytes would reset the connection, and a reset can
// destroy the busy text before the client reads it.
void TellBusyAndDrain(int fd, const std::string& busy, int ms) {
  ::send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  if (ms <= 0) return;
  Lingering l;
  l.fd = fd;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (DrainNow(l) || l.complete) return;
    const int wait = RemainingMs(deadline);
    if (wait == 0) return;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
  }
}

}  // namespace

void ErpService::Core::AcceptLoop() {
  const std::string busy = ToGbk(kErpBusy);
  std::vector<Lingering> lingering;
  std::vector<pollfd> fds;
  // The busy reply to one connection; it fits in any socket's send buffer, so it is written
  // without waiting.
  auto answerBusy = [&](int fd) {
    busyCount.fetch_add(1, std::memory_order_relaxed);
    Lingering l;
    l.fd = fd;
    const bool done = DrainNow(l);
    ::send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (done || l.complete || lingering.size() >= kMaxLingering) {
      ::close(fd);
      return;
    }
    ::shutdown(fd, SHUT_WR);
    l.deadline = Clock::now() + std::chrono::milliseconds(kBusyLingerMs);
    lingering.push_back(std::move(l));
  };
  constexpr std::size_t kFixed = 3;  // the listening socket, the stop pipe, the place event
  for (;;) {
    int wait = 1000;
    for (const auto& l : lingering) wait = std::min(wait, RemainingMs(l.deadline) + 1);
    {
      // A waiting connection gets a place as soon as one falls free or grows old enough to give way.
      std::lock_guard<std::mutex> lock(mutex);
      if (!waiting.empty()) wait = std::min(wait, kQueueTickMs);
    }
    budget.Tick();
    fds.resize(kFixed);
    fds[0] = {listenFd, POLLIN, 0};
    fds[1] = {wakeRead, POLLIN, 0};
    fds[2] = {placeEvent, POLLIN, 0};
    for (const auto& l : lingering) fds.push_back({l.fd, POLLIN, 0});
    const int r = ::poll(fds.data(), fds.size(), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) {
      uint64_t count = 0;
      while (::read(placeEvent, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    // Busy connections whose client closed or sent the rest of its request, or whose time is up,
    // are closed.
    if (!lingering.empty()) {
      const auto after = Clock::now();
      for (std::size_t i = lingering.size(); i-- > 0;) {
        Lingering& l = lingering[i];
        const bool ready = fds[kFixed + i].revents != 0;
        if ((ready && (DrainNow(l) || l.complete)) || after >= l.deadline) {
          ::close(l.fd);
          lingering[i] = std::move(lingering.back());
          lingering.pop_back();
        }
      }
    }

    // Every connection waiting in the queue, on one wake-up (the listening socket does not block).
    bool stop = false;
    while (!stop && (fds[0].revents & POLLIN) != 0) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the pending connection stays queued; try again a little later.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
      }
      acceptedCount.fetch_add(1, std::memory_order_relaxed);
      // While a request is dispatched the answer is "busy" at once: the busy test comes before
      // anything of the connection touches shared state, and costs no thread and no lock.
      if (ctx.m_busy) {
        answerBusy(fd);
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex);
      if (stopping) {
        ::close(fd);
        stop = true;
        break;
      }
      // In turn behind those that came before, each address with at most its own cap of waiting
      // connections; beyond that the answer is busy at once.
      const uint32_t peer = from.sin_addr.s_addr;
      const auto fromPeer = std::count_if(waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.peer == peer; });
      if (waiting.size() >= static_cast<std::size_t>(running.maxConnections) || fromPeer >= running.maxPerPeer) {
        lock.unlock();
        answerBusy(fd);
        continue;
      }
      waiting.push_back({fd, peer, Clock::now()});
    }
    if (stop) break;

    // Places for the waiting connections, in their order; those that waited too long are answered.
    std::vector<Placed> placed;
    std::vector<int> expired;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) break;
      PlaceWaitingLocked(placed, expired);
    }
    for (const int fd : expired) answerBusy(fd);
    for (Placed& p : placed) {
      budget.Hold(p.ex->log, FormatLogEntry(ErpTextForLog(ctx, p.ex->request), "", "输入："));
      Send(p.ticket, p.target, p.ex);
    }
  }
  for (const auto& l : lingering) ::close(l.fd);
  std::lock_guard<std::mutex> lock(mutex);
  for (const Waiting& w : waiting) ::close(w.fd);
  waiting.clear();
}

// Gives places to the waiting connections, first come first served: a free place, or the place
// of a connection that gives way (PickVictimLocked). Those that waited past queueMs go to
// `expired` (to be answered busy); whole requests that came with the first bytes are handed over
// by the caller (`placed`). The caller holds `mutex`.
void ErpService::Core::PlaceWaitingLocked(std::vector<Placed>& placed, std::vector<int>& expired) {
  const auto now = Clock::now();
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (now - it->since >= std::chrono::milliseconds(running.queueMs)) {
      expired.push_back(it->fd);
      it = waiting.erase(it);
      continue;
    }
    // Threads still at work after their reply (acknowledgement, gentle close) or after giving
    // way count against a cap of their own: no flood of answered connections piles up threads.
    if (conns.size() >= static_cast<std::size_t>(3 * running.maxConnections)) return;
    long long total = 0;
    long long fromPeer = 0;
    for (const auto& [id, conn] : conns) {
      if (conn.evicted || conn.answered) continue;
      ++total;
      if (conn.peer == it->peer) ++fromPeer;
    }
    const bool peerFull = fromPeer >= running.maxPerPeer;
    if (peerFull || total >= running.maxConnections) {
      Conn* victim = PickVictimLocked(it->peer, peerFull);
      if (victim == nullptr) {
        ++it;
        continue;
      }
      // Its thread is woken, answers busy (a real client tries again) and reads what its client
      // still sends; the place is the waiting connection's now.
      victim->evicted = true;
      const uint64_t one = 1;
      if (victim->wake < 0 || ::write(victim->wake, &one, sizeof one) != sizeof one)
        ::shutdown(victim->fd, SHUT_RD);
      ++counters.evicted;
    }
    const Waiting w = *it;
    it = waiting.erase(it);
    Placed p;
    if (PlaceLocked(w.fd, w.peer, p)) placed.push_back(std::move(p));
  }
}

// A connection in a place of its own. A request that is there whole already (clients send it
// right after connecting) is registered here, for the caller to hand to the window's thread, and
// the connection's thread is left only to wait for the reply and close: the dispatch does not wait
// for a new thread to be scheduled first. Any other request is read by the connection's thread,
// from what came so far. True when `placed` holds a request to hand over. The caller holds `mutex`.
bool ErpService::Core::PlaceLocked(int fd, uint32_t peer, Placed& placed) {
  const long long id = nextConn++;
  Conn& conn = conns[id];
  conn.fd = fd;
  conn.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  conn.peer = peer;
  conn.since = Clock::now();
  std::string first(16384, '\0');
  const ssize_t got = ::recv(fd, first.data(), first.size(), MSG_DONTWAIT);
  first.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  conn.received = first.size();
  std::string gbk;
  std::string request;
  bool received = false;
  std::shared_ptr<Exchange> ex;
  if (!first.empty() &&
      ReadRequest(-1, Clock::now(), 0, running.maxRequestBytes, gbk, received, first) == ReadResult::Complete &&
      plat::GbkToUtf8(gbk, request))
    ex = RegisterLocked(id, std::move(request), fd, placed.ticket, placed.target);
  // Told before the hand-over, while the client surely waits for its reply (the kernel answers
  // at once).
  if (ex) ex->peer = plat::LocalPeerAccount(fd);
  try {
    if (ex) {
      std::thread([self = shared_from_this(), id, fd, ticket = placed.ticket, ex] {
        self->Finish(id, fd, ticket, ex);
      }).detach();
    } else {
      std::thread([self = shared_from_this(), id, fd, first = std::move(first)]() mutable {
        self->Serve(id, fd, std::move(first));
      }).detach();
    }
  } catch (const std::exception&) {
    if (ex) exchanges.erase(placed.ticket);
    if (conn.wake >= 0) ::close(conn.wake);
    conns.erase(id);
    ::close(fd);
    return false;
  }
  placed.ex = std::move(ex);
  return placed.ex != nullptr;
}

// The connection to give way to a waiting one, or null when none may: only a connection without
// a whole request that is older than graceMs gives way, so that a client sending its request at a
// client's pace is never pushed out, whatever the others send:
// - when the waiting connection's address holds its own cap, one of that address;
// - otherwise one of the address holding the most places (the waiting connection counted with its
//   own address), and never one of an address holding fewer places than the waiting connection's
//   would: an address over its fair share gives way before any other, so connections from other
//   addresses, however many and however they reconnect, never push out a client of an address
//   that holds few places;
// - within those, the one that sent the fewest bytes of whole lines, and of equals the oldest:
//   bytes of an unfinished line earn nothing (they cost a flood nothing and are no request).
// The caller holds `mutex`.
ErpService::Core::Conn* ErpService::Core::PickVictimLocked(uint32_t peer, bool peerFull) {
  std::map<uint32_t, long long> places;
  for (const auto& [id, conn] : conns)
    if (!conn.evicted && !conn.answered) ++places[conn.peer];
  const long long mine = ++places[peer];
  const auto oldEnough = Clock::now() - std::chrono::milliseconds(running.graceMs);
  Conn* victim = nullptr;
  long long victimPlaces = 0;
  std::size_t victimLines = 0;
  for (auto& [id, conn] : conns) {
    if (conn.evicted || conn.answered || conn.handed || conn.since > oldEnough) continue;
    if (peerFull && conn.peer != peer) continue;
    // An address never loses a place to one that would then hold more than it.
    const long long held = places[conn.peer];
    if (held < mine) continue;
    const std::size_t lines = conn.lined.load(std::memory_order_relaxed);
    const bool better =
        victim == nullptr || held > victimPlaces ||
        (held == victimPlaces && (lines < victimLines || (lines == victimLines && conn.since < victim->since)));
    if (better) {
      victim = &conn;
      victimPlaces = held;
      victimLines = lines;
    }
  }
  return victim;
}

bool ErpService::Core::Evicted(long long id) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = conns.find(id);
  return it != conns.end() && it->second.evicted;
}

// The connection's last step: after it the thread touches nothing of the service.
void ErpService::Core::CloseConn(long long id, int fd, bool gently) {
  if (gently) Drain(fd);
  std::lock_guard<std::mutex> lock(mutex);
  // Closed under the lock: Deactivate's shutdown of the descriptor never meets a reused number.
  ::close(fd);
  const auto it = conns.find(id);
  if (it != conns.end() && it->second.wake >= 0) ::close(it->second.wake);
  conns.erase(id);
  connsGone.notify_all();
  SignalPlaceLocked();
}

// The connection's reply is written, or could not be: its place is free for a waiting connection.
void ErpService::Core::Answered(long long id) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = conns.find(id);
  if (it == conns.end() || it->second.answered) return;
  it->second.answered = true;
  SignalPlaceLocked();
}

// The connection's end when it gave way to a newer one.
void ErpService::Core::GiveWay(long long id, int fd) {
  busyCount.fetch_add(1, std::memory_order_relaxed);
  const bool drain = draining.fetch_add(1) < kMaxDraining;
  int drainMs = 0;
  if (drain) {
    std::lock_guard<std::mutex> lock(mutex);
    drainMs = running.evictedDrainMs;
  }
  TellBusyAndDrain(fd, ToGbk(kErpBusy), drainMs);
  draining.fetch_sub(1);
  CloseConn(id, fd, false);
}

void ErpService::Core::Serve(long long id, int fd, std::string first) {
  ErpServiceOptions o;
  {
    std::lock_guard<std::mutex> lock(mutex);
    o = running;
  }
  // The busy test comes before anything of this connection touches shared state.
  if (ctx.m_busy) {
    busyCount.fetch_add(1, std::memory_order_relaxed);
    WriteAll(fd, ToGbk(kErpBusy), o.writeTimeoutMs);
    CloseConn(id, fd, true);
    return;
  }

  std::string gbk;
  bool received = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(o.readTimeoutMs);
  // What cannot be served is answered with its reason (the client may still be reading).
  auto refuse = [&](const char* reply) {
    WriteAll(fd, ToGbk(reply), o.writeTimeoutMs);
    Answered(id);
    CloseConn(id, fd, true);
  };
  int wake = -1;
  uint32_t peer = 0;
  std::atomic<std::size_t>* progress = nullptr;
  std::atomic<std::size_t>* lined = nullptr;
  {
    // The entry stays until this thread's CloseConn.
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = conns.find(id);
    if (it != conns.end()) {
      wake = it->second.wake;
      peer = it->second.peer;
      progress = &it->second.received;
      lined = &it->second.lined;
    }
  }
  const ReadResult read =
      ReadRequest(fd, deadline, o.idleTimeoutMs, o.maxRequestBytes, gbk, received, std::move(first), wake, progress,
                  lined);
  if (read != ReadResult::Complete && Evicted(id)) {
    GiveWay(id, fd);
    return;
  }
  switch (read) {
    case ReadResult::Complete:
      break;
    case ReadResult::Evicted:  // told so, but no longer marked: the service is being stopped
      CloseConn(id, fd, false);
      return;
    case ReadResult::Closed:
      if (!received) {
        CloseConn(id, fd, false);
        return;
      }
      budget.Line(peer, "(请求不完整)", "ERP请求没有</business>就结束了，不执行");
      refuse(kErpIncomplete);
      return;
    case ReadResult::TimedOut:
      if (!received) {
        // Connected and silent: the place is given back without a log line per connection.
        CloseConn(id, fd, false);
        return;
      }
      budget.Line(peer, "(请求不完整)", "ERP请求在时限内未读完，连接关闭");
      refuse(kErpIncomplete);
      return;
    case ReadResult::LineTooLong:
      budget.Line(peer, "(请求过长)", "ERP请求的行超过" + std::to_string(kErpMaxLineLength) + "个字符，连接关闭");
      refuse(kErpTooLong);
      return;
    case ReadResult::TooLarge:
      budget.Line(peer, "(请求过长)", "ERP请求超过" + std::to_string(o.maxRequestBytes) + "字节，连接关闭");
      refuse(kErpTooLong);
      return;
  }

  std::string request;
  if (!plat::GbkToUtf8(gbk, request)) {
    budget.Line(peer, "(不是GBK文本)", "请求不是有效的GBK文本(" + std::to_string(gbk.size()) + "字节)，不执行", "输入：");
    WriteAll(fd, ToGbk(kErpUnknownError), o.writeTimeoutMs);
    Answered(id);
    CloseConn(id, fd, true);
    return;
  }
  // The request is held once from here on: in its exchange, until it is dispatched.
  std::string().swap(gbk);
  // Asked now, while the client waits for its reply: one that gives up before its turn closes its
  // socket, and a closed socket tells no account.
  const ErpPeer sender = plat::LocalPeerAccount(fd);
  std::string entry = FormatLogEntry(ErpTextForLog(ctx, request), "", "输入：");

  intptr_t ticket = 0;
  plat::HWND target = 0;
  std::shared_ptr<Exchange> ex;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ex = RegisterLocked(id, std::move(request), fd, ticket, target);
    if (ex) ex->peer = sender;
  }
  if (!ex) {  // the service is being stopped, or the connection gave way to a newer one
    if (Evicted(id)) GiveWay(id, fd);
    else CloseConn(id, fd, false);
    return;
  }
  budget.Hold(ex->log, std::move(entry));
  Send(ticket, target, ex);
  Finish(id, fd, ticket, ex);
}

// The connection's thread once its request is handed over: waits for the reply, writes what the
// dispatching thread left of it, and closes the connection.
void ErpService::Core::Finish(long long id, int fd, intptr_t ticket, const std::shared_ptr<Exchange>& ex) {
  ErpServiceOptions o;
  {
    std::lock_guard<std::mutex> lock(mutex);
    o = running;
  }
  std::unique_lock<std::mutex> exLock(ex->mutex);
  ex->cv.wait(exLock, [&] { return ex->state == Exchange::State::Done || ex->state == Exchange::State::Cancelled; });
  const bool done = ex->state == Exchange::State::Done;
  exLock.unlock();
  {
    std::lock_guard<std::mutex> lock(mutex);
    exchanges.erase(ticket);
  }
  if (!done) {  // the service is being stopped
    budget.End(ex->log);
    CloseConn(id, fd, false);
    return;
  }
  // The dispatching thread wrote what the socket took at once; the rest is written from here, and
  // the reply counts as delivered once the client's side acknowledged all of it (a client that
  // closed for good resets the connection instead). The connection is gone only when a write fails
  // or the client reset it; a client that shut its sending side is answered like any other.
  if (!ex->started) StartReply(*ex, ex->reply, false);
  budget.End(ex->log);  // a request that was never dispatched
  std::string().swap(ex->reply);
  // Whatever the client reads, its place is free once the reply is in the socket or could not be
  // written within the time-out; the acknowledgement and the gentle close hold none.
  const auto deadline = Clock::now() + std::chrono::milliseconds(o.writeTimeoutMs);
  if (!ex->finished) {
    bool delivered = ex->open && !ex->broken;
    if (delivered && ex->sent < ex->out.size())
      delivered = WriteAll(fd, std::string_view(ex->out).substr(ex->sent), std::max(1, RemainingMs(deadline)));
    Answered(id);
    if (delivered) delivered = Delivered(fd, deadline);
    FinishErpReply(ex->after, delivered);
  } else {
    Answered(id);
  }
  CloseConn(id, fd, true);
}

bool ErpService::Core::Post(plat::HWND target, intptr_t ticket) {
  if (target != 0) return plat::PostMessage(target, plat::WM_ERP_REQUEST, 0, ticket);
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  std::weak_ptr<Core> weak = weak_from_this();
  return QMetaObject::invokeMethod(
      app,
      [weak, ticket] {
        if (auto self = weak.lock()) self->OnRequest(0, ticket);
      },
      Qt::QueuedConnection);
}

// The exchange of a request read from `fd`, under a new ticket, with the window it goes to; null
// when the service is being stopped. The caller holds `mutex`.
std::shared_ptr<Exchange> ErpService::Core::RegisterLocked(long long id, std::string request, int fd,
                                                           intptr_t& ticket, plat::HWND& target) {
  if (stopping) return nullptr;
  // Evicted while its last bytes came: the connection is closed already, nothing is served.
  auto conn = conns.find(id);
  if (conn == conns.end() || conn->second.evicted) return nullptr;
  conn->second.handed = true;
  auto ex = std::make_shared<Exchange>();
  ex->log.peer = conn->second.peer;
  ex->log.id = ErpHead(GetTagValue(request, "id"), kErpLogId);
  ex->request = std::move(request);
  ex->fd = fd;
  do {
    ticket = static_cast<intptr_t>(rng() & 0x3FFFFFFFFFFFFFFFull);
  } while (ticket == 0 || exchanges.count(ticket) != 0);
  exchanges[ticket] = ex;
  target = window;
  return ex;
}

// Hands a registered exchange to the window's thread; when it cannot be posted, the exchange is
// done with the unknown error as its reply.
void ErpService::Core::Send(intptr_t ticket, plat::HWND target, const std::shared_ptr<Exchange>& ex) {
  if (Post(target, ticket)) return;
  WriteLog("ERP请求无法交给主线程");
  std::lock_guard<std::mutex> exLock(ex->mutex);
  if (ex->state == Exchange::State::Waiting) {
    ex->reply = kErpUnknownError;
    ex->state = Exchange::State::Done;
  }
  ex->cv.notify_all();
}

intptr_t ErpService::Core::OnRequest(intptr_t wParam, intptr_t lParam) {
  if (wParam != 0) return 0;
  std::shared_ptr<Exchange> ex;
  ErpDispatchHooks dispatchHooks;
  std::function<void(const std::string&)> showText;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = exchanges.find(lParam);
    if (it == exchanges.end()) return 0;
    ex = it->second;
    dispatchHooks = hooks;
    showText = textHook;
    if (dispatching) {
      // Reached through a nested event loop of the running dispatch: one request at a time.
      deferred.push_back(lParam);
      return 0;
    }
  }
  // What the request makes this thread write to the day log goes through the port's budget, from
  // here to its reply.
  RequestTap tap(budget, ex->log);
  std::optional<ScopedLogTap> tapped(std::in_place, &tap);
  bool gone = false;
  {
    std::lock_guard<std::mutex> exLock(ex->mutex);
    if (ex->state != Exchange::State::Waiting) return 0;
    // A client whose connection was reset while its request waited is known to be gone (it may
    // well have sent the same request again on a new connection): nothing is carried out for
    // nobody. One that closed after its request is answered: whether it still reads shows only
    // when its reply is written, and its job file stays when the reply does not arrive.
    gone = Broken(ex->fd);
    if (gone) {
      // Settled before its connection's thread wakes, which settles what was never dispatched.
      budget.Begin(ex->log);
      WriteLog("ERP客户端连接已被重置，请求不执行");
      budget.End(ex->log);
      ex->state = Exchange::State::Done;
      ex->started = true;
      ex->cv.notify_all();
    } else {
      ex->state = Exchange::State::Taken;
    }
  }
  if (gone) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counters.abandoned;
    return 0;
  }
  budget.Begin(ex->log);
  {
    std::lock_guard<std::mutex> lock(mutex);
    dispatching = true;
    ++counters.dispatched;
  }
  // The label says so while the request is dispatched. Both changes are made here, in the one
  // event of the dispatch, so the window is painted once per request, after the reply went out.
  if (showText) showText(kServiceWorking);
  std::string reply;
  ErpAfterReply after;
  // The request acts with the rights of the account at the other end, as the kernel told it.
  const int n = HandleErpRequest(ctx, ex->request, reply, dispatchHooks, &after, ex->peer);
  {
    std::lock_guard<std::mutex> exLock(ex->mutex);
    std::string().swap(ex->request);
    if (ex->state == Exchange::State::Taken) {
      ex->after = std::move(after);
      StartReply(*ex, reply, true);
      ex->reply = std::move(reply);
      ex->state = Exchange::State::Done;
    }
    // Settled before its connection's thread wakes, which settles what was never dispatched.
    budget.End(ex->log);
    ex->cv.notify_all();
  }
  tapped.reset();
  if (showText) showText(kServiceStarted);
  std::vector<intptr_t> later;
  plat::HWND target = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    dispatching = false;
    later.swap(deferred);
    target = window;
  }
  for (intptr_t ticket : later) {
    if (!Post(target, ticket)) {
      std::shared_ptr<Exchange> lost;
      {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = exchanges.find(ticket);
        if (it != exchanges.end()) lost = it->second;
      }
      if (lost) {
        std::lock_guard<std::mutex> exLock(lost->mutex);
        if (lost->state == Exchange::State::Waiting) {
          lost->reply = kErpUnknownError;
          lost->state = Exchange::State::Done;
        }
        lost->cv.notify_all();
      }
    }
  }
  return n;
}

// ---- ErpService ----

ErpService::ErpService(AppContext& ctx, ErpServiceOptions options)
    : core_(std::make_shared<Core>(ctx, std::move(options))) {}

ErpService::~ErpService() { core_->Deactivate(); }

void ErpService::SetOptions(const ErpServiceOptions& options) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->options = options;
}

ErpServiceOptions ErpService::Options() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->options;
}

void ErpService::SetDispatchHooks(ErpDispatchHooks hooks) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->hooks = std::move(hooks);
}

void ErpService::SetTargetWindow(plat::HWND window) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->window = window;
}

void ErpService::SetServiceTextHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->textHook = std::move(hook);
}

int ErpService::Activate() { return core_->Activate(); }

void ErpService::Deactivate() { core_->Deactivate(); }

bool ErpService::Active() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->active;
}

int ErpService::Port() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->port;
}

std::string ErpService::LastError() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->lastError;
}

intptr_t ErpService::OnRequestMessage(intptr_t wParam, intptr_t lParam) { return core_->OnRequest(wParam, lParam); }

ErpService::Counters ErpService::GetCounters() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  Counters c = core_->counters;
  c.accepted = core_->acceptedCount.load();
  c.busy = core_->busyCount.load();
  c.open = 0;
  for (const auto& [id, conn] : core_->conns) {
    if (conn.evicted) continue;
    ++c.open;
    if (conn.handed) ++c.handed;
    c.received += static_cast<long long>(conn.received.load(std::memory_order_relaxed));
  }
  return c;
}

ErpServiceOptions ReadErpServiceOptions(const std::string& programIni) {
  return ReadErpServiceOptions(plat::IniSnapshot(programIni));
}

ErpServiceOptions ReadErpServiceOptions(const plat::IniSnapshot& ini) {
  ErpServiceOptions o;
  const int port = ini.ReadInteger("SETTING", "erpport", o.port);
  if (port >= 1 && port <= 65535) o.port = port;
  // Loopback unless the setting names the address to serve other machines on ("0.0.0.0": all).
  o.bindAddress = TrimText(ini.ReadString("SETTING", "erpbind", o.bindAddress));
  if (o.bindAddress.empty()) o.bindAddress = kErpDefaultBind;
  const int seconds = ini.ReadInteger("SETTING", "erptimeout", o.readTimeoutMs / 1000);
  if (seconds >= 1 && seconds <= 24 * 3600) o.readTimeoutMs = seconds * 1000;
  const int idle = ini.ReadInteger("SETTING", "erpidle", o.idleTimeoutMs / 1000);
  if (idle >= 1 && idle <= 3600) o.idleTimeoutMs = idle * 1000;
  const int maxConn = ini.ReadInteger("SETTING", "erpmaxconn", o.maxConnections);
  if (maxConn >= 1 && maxConn <= 10000) o.maxConnections = maxConn;
  const int maxPeer = ini.ReadInteger("SETTING", "erpmaxpeer", o.maxPerPeer);
  if (maxPeer >= 1) o.maxPerPeer = maxPeer;
  // One client address never takes every place of the service.
  o.maxPerPeer = std::max(1, std::min(o.maxPerPeer, o.maxConnections - 1));
  return o;
}

std::optional<intptr_t> ErpWndProc(AppContext& ctx, ErpService* service, const plat::WinMessage& message,
                                   const ErpWindowHooks& hooks) {
  switch (message.msg) {
    case plat::WM_ERP_REQUEST:
      return service ? service->OnRequestMessage(message.wParam, message.lParam) : 0;
    case plat::WM_APP_TERMINATE:
      if (hooks.terminate) hooks.terminate();
      return 0;
    case plat::WM_DEVICECHANGE:
      if (message.wParam != plat::DBT_DEVNODES_CHANGED) return std::nullopt;
      HandleDeviceChange(ctx, hooks.startCheckKey);
      return 0;
    default:
      return std::nullopt;
  }
}

int ReadErpRequest(int fd, int timeoutMs, std::size_t maxBytes, std::string& request) {
  bool received = false;
  return static_cast<int>(
      ReadRequest(fd, Clock::now() + std::chrono::milliseconds(timeoutMs), timeoutMs, maxBytes, request, received));
}
