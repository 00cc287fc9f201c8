/*
 * Emulates Windows window handles and SendMessage/PostMessage between processes of the same user.
 * Each MessageWindow puts an endpoint into the process-wide Registry, gets a handle packing its
 * pid and a counter, and publishes a ".win" description file in the runtime folder that FindWindow
 * scans. The first registration starts a Listener thread on a Unix socket named after the pid.
 * Framed requests arrive there, and Handle queues them to the window's GUI-thread context object,
 * replying after the handler runs (Send) or at once (Post). Deliver runs calls for this process's
 * windows directly or through a queued call and condition variable, and connects to the owner's
 * socket otherwise. The last Unregister stops the listener.
 */
#include "WinMsg.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QTimer>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "NamedMutex.h"
#include "Process.h"

namespace plat {
namespace {

// ---- handles ---------------------------------------------------------------------------------

constexpr int kCounterBits = 9;  // pid (< 2^22) and counter together stay below 2^31
// 511: counters run from 1 to 511, and 0 is kept out so that a handle whose low bits are zero is
// never valid.
constexpr HWND kCounterMask = (HWND{1} << kCounterBits) - 1;

// Example: pid 1234 with counter 3 gives (1234 << 9) | 3 = 631808 + 3 = 631811, and PidOf(631811)
// gives back 1234.
HWND MakeHandle(int pid, int counter) { return (static_cast<HWND>(pid) << kCounterBits) | counter; }
int PidOf(HWND h) { return static_cast<int>(h >> kCounterBits); }
// Rejects 0, negative values, values from 2^31 up, and any handle whose counter bits are zero.
bool ValidHandle(HWND h) { return h > 0 && h < (HWND{1} << 31) && (h & kCounterMask) != 0; }

// ---- wire format -----------------------------------------------------------------------------
// Request: 52-byte header, then dataLen bytes. Reply: 16 bytes. One request per connection.

constexpr char kRequestMagic[4] = {'T', 'V', 'W', 'M'};
// Requests and replies carry different magics, so a reply cannot be mistaken for a request.
constexpr char kReplyMagic[4] = {'T', 'V', 'W', 'R'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 52;
constexpr size_t kReplySize = 16;
// 64 MiB limit on a message's data. The sender refuses larger data, and the listener treats a
// larger length as garbage.
constexpr uint32_t kMaxData = 64u << 20;
constexpr uint32_t kFlagHasData = 1;
constexpr uint8_t kStatusOk = 0;
constexpr uint8_t kStatusNoWindow = 1;

// Put and Get copy raw bytes in host order; both ends run on the same machine. memcpy avoids
// unaligned access at the fixed offsets.
template <typename T>
void Put(std::string& out, size_t at, T v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}
template <typename T>
T Get(const std::string& in, size_t at) {
  T v;
  std::memcpy(&v, in.data() + at, sizeof v);
  return v;
}

// One decoded request: its kind, the target handle, and the message with its optional data.
struct Request {
  winmsg_wire::Kind kind = winmsg_wire::Kind::Send;
  HWND hwnd = 0;
  WinMessage message;
};

// Checks what is there so far: -1 garbage, 0 incomplete, else the full frame length.
long long FrameLength(const std::string& buf) {
  // Only the bytes received so far are compared with the magic, so a first chunk shorter than four
  // bytes waits for more instead of being rejected.
  size_t check = std::min<size_t>(buf.size(), 4);
  if (std::memcmp(buf.data(), kRequestMagic, check) != 0) return -1;
  if (buf.size() < kHeaderSize) return 0;
  // Header layout: magic in bytes 0–3, version at 4, kind at 5, handle as int64 at 8, msg at 16,
  // flags at 20, wParam at 24, lParam at 32, dwData at 40, and the data length as uint32 at 48.
  uint8_t version = static_cast<uint8_t>(buf[4]);
  uint8_t kind = static_cast<uint8_t>(buf[5]);
  // Only kind bytes 1 and 2 are accepted.
  if (version != kVersion || (kind != 1 && kind != 2)) return -1;
  uint32_t dataLen = Get<uint32_t>(buf, 48);
  uint32_t flags = Get<uint32_t>(buf, 20);
  // Example: flags 1 with dataLen 10 gives 52 + 10 = 62. Flags 0 with dataLen 10, or any flag bit
  // other than 1, gives -1.
  if (dataLen > kMaxData || (flags & ~kFlagHasData) != 0) return -1;
  if (!(flags & kFlagHasData) && dataLen != 0) return -1;
  return static_cast<long long>(kHeaderSize + dataLen);
}

// Called only after FrameLength accepted `buf` and it was cut to exactly that length, so every
// offset and the substr stay in range.
Request DecodeRequest(const std::string& buf) {
  Request r;
  r.kind = static_cast<winmsg_wire::Kind>(static_cast<uint8_t>(buf[5]));
  r.hwnd = static_cast<HWND>(Get<int64_t>(buf, 8));
  r.message.msg = Get<uint32_t>(buf, 16);
  uint32_t flags = Get<uint32_t>(buf, 20);
  r.message.wParam = static_cast<intptr_t>(Get<int64_t>(buf, 24));
  r.message.lParam = static_cast<intptr_t>(Get<int64_t>(buf, 32));
  r.message.dwData = static_cast<intptr_t>(Get<int64_t>(buf, 40));
  uint32_t dataLen = Get<uint32_t>(buf, 48);
  if (flags & kFlagHasData) r.message.data = buf.substr(kHeaderSize, dataLen);
  return r;
}

// The reply has the magic in bytes 0–3, the status in byte 4, bytes 5–7 left zero, and the result
// as an int64 at 8.
std::string EncodeReply(uint8_t status, intptr_t result) {
  std::string out(kReplySize, '\0');
  std::memcpy(out.data(), kReplyMagic, 4);
  out[4] = static_cast<char>(status);
  Put<int64_t>(out, 8, static_cast<int64_t>(result));
  return out;
}

// ---- small POSIX helpers ---------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// -1 (no deadline) makes poll wait forever. A deadline already passed gives 0, and long waits are
// capped at 2^30 ms to fit an int.
int RemainingMs(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// True on any event, including an error or hangup, so the send or recv that follows meets the
// failure itself. After EINTR the remaining time is computed again.
bool WaitFd(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  while (true) {
    int ms = RemainingMs(deadline);
    // An expired deadline fails here, before poll could be called with a zero timeout and return
    // at once.
    if (deadline && ms == 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    return true;
  }
}

// MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE. The
// descriptor is non-blocking, so EAGAIN waits for room until the deadline.
bool WriteAllDeadline(int fd, std::string_view data, const std::optional<Clock::time_point>& deadline) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// A zero-length recv means the peer closed before `n` bytes arrived, which counts as failure.
bool ReadAllDeadline(int fd, char* out, size_t n, const std::optional<Clock::time_point>& deadline) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFd(fd, POLLIN, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// SO_PEERCRED gives the peer's credentials. Both the connecting and the accepting side check them,
// so a socket of another user is neither used nor served.
bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// The path must leave room for the terminating NUL that the memset provides. With Linux's 108-byte
// sun_path, paths of 108 bytes or more are refused.
bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Connects to a listener; -1 when nothing listens there (or another user's process does).
int ConnectTo(const std::string& path, const std::optional<Clock::time_point>& deadline) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (deadline) {
    // At least 1 ms, because a zero timeval would mean no timeout. Example: 2500 ms left gives {2,
    // 500000}.
    int ms = std::max(1, RemainingMs(deadline));
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds a wait for a full backlog
  }
  int r;
  // connect is retried when a signal interrupted it.
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0 || !PeerIsSameUser(fd)) {
    ::close(fd);
    return -1;
  }
  // The descriptor turns non-blocking only after connecting, so later reads and writes go through
  // WaitFd and honour the deadline.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return fd;
}

// A probe: a connection that passes the same-user check within two seconds counts as alive;
// nothing is sent on it.
bool ListenerAlive(int pid) {
  int fd = ConnectTo(winmsg_wire::SocketPathOf(pid), Clock::now() + std::chrono::seconds(2));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool ProcessGone(int pid) { return !ProcessExists(pid); }  // an unreaped one counts as gone

// Wall-clock nanoseconds, stored as the registration time by which FindWindow orders its matches.
// Example: 1.5 s gives 1500000000.
int64_t RealTimeNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// ---- window description files ------------------------------------------------------------------
// "<handle>.win" in the runtime folder: "TVWIN1", pid, registration time, class, then the title
// (the rest of the file), separated by line feeds. Written to a temporary file and renamed.

std::filesystem::path WindowFile(const std::filesystem::path& dir, HWND h) {
  // Example: handle 631811 gives "631811.win" in the folder.
  return dir / (std::to_string(h) + ".win");
}

// The parsed content of a description file; `handle` comes from the file name, not from its
// content.
struct WindowInfo {
  HWND handle = 0;
  int pid = 0;
  int64_t since = 0;
  std::string className;
  std::string title;
};

// The content is written to "<name>.win.tmp" and renamed over the real file, so a reader sees
// either the old or the new content, never part of it. O_NOFOLLOW keeps a link at the temporary
// path from being followed.
bool WriteWindowFile(const std::filesystem::path& dir, const WindowInfo& info) {
  std::string content = "TVWIN1\n" + std::to_string(info.pid) + "\n" + std::to_string(info.since) + "\n" +
                        info.className + "\n" + info.title;
  std::filesystem::path file = WindowFile(dir, info.handle);
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < content.size();) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      ok = false;
    }
  }
  // The result of close counts too, because a write error can surface only at close. On any
  // failure the temporary file is removed.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<WindowInfo> ReadWindowFile(const std::filesystem::path& file, HWND h) {
  // O_NONBLOCK keeps a FIFO at this path from blocking the open. The fstat below then refuses it,
  // along with links, non-regular files and files over 64 KiB.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  ssize_t r = ::read(fd, content.data(), content.size());
  ::close(fd);
  // A single read must return the whole file; a short read rejects it.
  if (r != st.st_size) return std::nullopt;
  WindowInfo info;
  info.handle = h;
  size_t pos = 0;
  auto line = [&](std::string& out) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string::npos) return false;
    out = content.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string magic, pid, since;
  // The class name cannot contain a line feed (Register refuses one), while the title is the rest
  // of the file and may contain line feeds.
  if (!line(magic) || magic != "TVWIN1" || !line(pid) || !line(since) || !line(info.className)) return std::nullopt;
  info.title = content.substr(pos);
  try {
    info.pid = std::stoi(pid);
    info.since = std::stoll(since);
  } catch (...) {
    return std::nullopt;
  }
  // The pid written in the file must match the pid bits of the handle in its name, so a file
  // cannot claim a window of another process.
  if (info.pid != PidOf(h)) return std::nullopt;
  return info;
}

// Folds only ASCII A–Z. Other bytes, UTF-8 included, must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// ---- endpoints and the process's registry ------------------------------------------------------

namespace detail {
// Shared by its MessageWindow, the registry map and every queued message. The shared_ptr keeps it
// alive until the last queued message has run or been dropped.
struct WindowEndpoint {
  HWND handle = 0;
  int64_t since = 0;
  std::string className;
  MessageWindow::Handler handler;
  QPointer<QWidget> widget;
  QObject* context = nullptr;  // lives on the GUI thread; queued messages are its events
  // Cleared by Unregister. RunHandler checks it, so messages already queued are answered as not
  // handled.
  std::atomic<bool> open{true};
  // Guards `title`, which Title reads and SetTitle writes, possibly from different threads.
  mutable std::mutex titleMutex;
  std::string title;
  std::filesystem::path dir;
};
}  // namespace detail

namespace {

using EndpointPtr = std::shared_ptr<detail::WindowEndpoint>;
// Called once with whether the handler ran and its result; from the GUI thread, or from
// wherever a queued message is dropped (its window went away first).
using Completion = std::function<void(bool handled, intptr_t result)>;

// Fires the completion with "not handled" when the queued message is dropped unhandled.
struct CompletionGuard {
  // The queued lambda holds the guard through a shared_ptr. When Qt drops the lambda without
  // running it (its context was deleted), the destructor fires (false, 0), so a waiting sender or
  // remote connection still gets an answer. `fired` limits it to once.
  Completion done;
  bool fired = false;
  void Fire(bool handled, intptr_t result) {
    if (fired) return;
    fired = true;
    if (done) done(handled, result);
  }
  ~CompletionGuard() { Fire(false, 0); }
};

// The path holds object names separated by '/'. The first is matched against the root itself or
// any descendant, and each further one is searched among the descendants of the previous match.
// The active modal widget is searched first, so a dialog wins over the main window.
QObject* FindControl(const QString& path) {
  const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (parts.isEmpty()) return nullptr;
  QList<QWidget*> roots;
  if (QWidget* modal = QApplication::activeModalWidget()) roots << modal;
  roots << QApplication::topLevelWidgets();
  for (QWidget* root : roots) {
    QObject* current = root->objectName() == parts[0] ? root : root->findChild<QObject*>(parts[0]);
    for (int i = 1; current && i < parts.size(); ++i) current = current->findChild<QObject*>(parts[i]);
    if (current) return current;
  }
  return nullptr;
}

// Actions are triggered and buttons clicked. Any other widget gets a synthetic left press and
// release at its centre.
void ClickControl(QObject* control) {
  if (auto* action = qobject_cast<QAction*>(control)) {
    action->trigger();
    return;
  }
  if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    button->click();
    return;
  }
  auto* widget = qobject_cast<QWidget*>(control);
  if (!widget) return;
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
  QCoreApplication::sendEvent(widget, &release);
}

// Text of the form "verb name [argument]". Example: "type search hello world" gives verb "type",
// name "search" and argument "hello world". The result is 1 on success and 0 otherwise, including
// for an unknown verb.
intptr_t HandleControlRequest(const std::string& request) {
  const QString text = QString::fromStdString(request);
  const int first = text.indexOf(QLatin1Char(' '));
  if (first < 0) return 0;
  const QString verb = text.left(first);
  QString name = text.mid(first + 1);
  QString argument;  // the file of "grab", the text of "type", the row of "select"
  if (verb == QLatin1String("grab") || verb == QLatin1String("type") || verb == QLatin1String("select")) {
    const int second = name.indexOf(QLatin1Char(' '));
    if (second < 0) return 0;
    argument = name.mid(second + 1);
    name = name.left(second);
  }
  QObject* control = FindControl(name);
  if (!control) return 0;
  // The click is deferred through a zero-time timer, so a click that opens a modal dialog does not
  // hold back the reply. The QPointer skips a control deleted meanwhile.
  if (verb == QLatin1String("click")) {
    QPointer<QObject> target(control);
    QTimer::singleShot(0, control, [target] {
      if (target) ClickControl(target.data());
    });
    return 1;
  }
  if (verb == QLatin1String("exists")) return 1;
  auto* widget = qobject_cast<QWidget*>(control);
  if (verb == QLatin1String("close") && widget) {
    // After the message returns, as a click: closing a modal window ends its loop.
    QPointer<QWidget> target(widget);
    QTimer::singleShot(0, widget, [target] {
      if (target) target->close();
    });
    return 1;
  }
  if (verb == QLatin1String("visible")) return widget && widget->isVisible() ? 1 : 0;
  if (verb == QLatin1String("grab") && widget) {
    // A hidden widget is polished first so that the style applies to the grabbed image.
    if (!widget->isVisible()) widget->ensurePolished();
    return widget->grab().save(argument, "PNG") ? 1 : 0;
  }
  if (verb == QLatin1String("type")) {
    auto* edit = qobject_cast<QLineEdit*>(control);
    if (!edit) return 0;
    edit->setText(argument);
    return 1;
  }
  if (verb == QLatin1String("select")) {
    auto* view = qobject_cast<QAbstractItemView*>(control);
    bool isNumber = false;
    const int row = argument.toInt(&isNumber);
    // The row must parse as an integer from 0 to rowCount − 1; anything else, or a view without a
    // model or selection model, gives 0.
    if (!view || !view->model() || !view->selectionModel() || !isNumber || row < 0 || row >= view->model()->rowCount()) return 0;
    view->selectionModel()->setCurrentIndex(view->model()->index(row, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    return 1;
  }
  return 0;
}

// `handled` stays false only when the endpoint is closed. Once it is open, a message counts as
// handled even if the handler is missing, throws or returns 0.
intptr_t RunHandler(detail::WindowEndpoint& ep, const WinMessage& m, bool& handled) {
  handled = false;
  if (!ep.open.load()) return 0;
  handled = true;
  // Bring-to-front needs an attached widget; without one the message falls through to the window's
  // handler.
  if (m.msg == WM_TV_BRINGTOFRONT) {
    if (QWidget* w = ep.widget.data()) {
      if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
      w->show();
      w->raise();
      w->activateWindow();
      return 1;
    }
  }
  // A control request is served here and never reaches the window's own handler; it needs data to
  // be present.
  if (m.msg == WM_COPYDATA && m.dwData == kControlRequest && m.data) {
    try {
      return HandleControlRequest(*m.data);
    } catch (...) {
      return 0;
    }
  }
  try {
    return ep.handler ? ep.handler(m) : 0;
  } catch (...) {
    return 0;
  }
}

// Queues the message to the window's GUI thread. Must be called with the registry locked, so
// that the window's context object cannot be deleted meanwhile.
void QueueLocked(const EndpointPtr& ep, WinMessage message, Completion done) {
  // The guard and message live on the heap, shared by the lambda, so nothing refers to the
  // caller's stack once this returns.
  auto guard = std::make_shared<CompletionGuard>();
  guard->done = std::move(done);
  auto msg = std::make_shared<WinMessage>(std::move(message));
  // QueuedConnection posts the lambda to the context object's thread, the GUI thread, as an event
  // of that object.
  QMetaObject::invokeMethod(
      ep->context,
      [ep, msg, guard]() {
        bool handled = false;
        intptr_t result = RunHandler(*ep, *msg, handled);
        guard->Fire(handled, result);
      },
      Qt::QueuedConnection);
}

// ---- the listener: one thread per process with windows ------------------------------------------

class Listener {
 public:
  // Order: remove the stale socket and window files, bind, restrict the socket to mode 0600,
  // listen, make the wake pipe, then start the thread. On failure the half-built listener is
  // destroyed on return, and its destructor closes what was opened.
  static std::unique_ptr<Listener> Start(const std::filesystem::path& dir) {
    std::unique_ptr<Listener> l(new Listener);
    l->path_ = winmsg_wire::SocketPathOf(::getpid());
    sockaddr_un addr;
    if (l->path_.empty() || !FillAddress(l->path_, addr)) return nullptr;
    // A socket or window files under this pid are left from an ended process that had it.
    ::unlink(l->path_.c_str());
    // Files left under this pid by an ended process would otherwise name windows that this
    // process's socket does not serve.
    RemoveWindowFilesOfPid(dir, ::getpid());
    l->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (l->fd_ < 0) return nullptr;
    if (::bind(l->fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(l->path_.c_str(), 0600) != 0 || ::listen(l->fd_, 128) != 0) {
      return nullptr;
    }
    // The pipe is the stop signal: the destructor writes one byte, and poll on its read end makes
    // Run return.
    if (::pipe2(l->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    // The thread starts last, so Run sees every field already set.
    l->thread_ = std::thread([p = l.get()] { p->Run(); });
    return l;
  }

  // The thread is joined before any descriptor is closed, so it never polls a closed one.
  ~Listener() {
    if (thread_.joinable()) {
      char c = 1;
      (void)!::write(wake_[1], &c, 1);
      thread_.join();
    }
    for (auto& c : conns_) ::close(c.fd);
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  // Names are parsed as in FindWindow: decimal digits followed by ".win". Example: "631811.win"
  // belongs to pid 1234, while "631811.win.tmp" fails the suffix check and stays.
  static void RemoveWindowFilesOfPid(const std::filesystem::path& dir, int pid) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 5 || name.compare(name.size() - 4, 4, ".win") != 0) continue;
      char* end = nullptr;
      long long h = std::strtoll(name.c_str(), &end, 10);
      if (end != name.c_str() + name.size() - 4 || !ValidHandle(h) || PidOf(h) != pid) continue;
      ::unlink((dir / name).c_str());
    }
    ::closedir(d);
  }

 private:
  // A connection still reading its request, which must be complete before `deadline`, ten seconds
  // after it was accepted.
  struct Conn {
    int fd;
    std::string buf;
    Clock::time_point deadline;
  };
  // Once 64 connections are pending, further ones are accepted and closed at once.
  static constexpr size_t kMaxConns = 64;
  static constexpr auto kReadLimit = std::chrono::seconds(10);

  Listener() = default;

  // The poll set is rebuilt every round: [0] the wake pipe, [1] the listening socket, [2..] the
  // connections in the order of `conns_`. The timeout is the nearest deadline plus 1 ms, or -1
  // when nothing is pending.
  void Run() {
    std::vector<pollfd> fds;
    char chunk[65536];
    while (true) {
      fds.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({fd_, POLLIN, 0});
      int timeout = -1;
      auto now = Clock::now();
      for (auto& c : conns_) {
        fds.push_back({c.fd, POLLIN, 0});
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count());
        // Example: a deadline 250 ms ahead gives 251, and one already past gives 1, so the round
        // after it finds the deadline reached.
        ms = std::max(ms, 0) + 1;
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      int r = ::poll(fds.data(), fds.size(), timeout);
      // Any poll error other than EINTR ends the thread.
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents) return;  // stop
      // Accept appends to `conns_` after `fds` was built, so new connections have no entry this
      // round; the i + 2 < fds.size() check gives them no events and they are kept.
      if (fds[1].revents & POLLIN) Accept();
      now = Clock::now();
      std::vector<Conn> keep;
      for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        short ev = (r > 0 && i + 2 < fds.size()) ? fds[i + 2].revents : 0;
        bool closeIt = false;
        bool handedOver = false;
        if (ev & (POLLIN | POLLHUP | POLLERR)) {
          // One recv per connection per round; the rest of a large request arrives in later
          // rounds.
          ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
          if (n > 0) {
            c.buf.append(chunk, static_cast<size_t>(n));
            long long len = FrameLength(c.buf);
            if (len < 0) {
              closeIt = true;
            } else if (len > 0 && c.buf.size() >= static_cast<size_t>(len)) {
              // Bytes past the first frame are cut, since each connection carries one request.
              // From here Handle owns the descriptor, so the connection leaves `conns_` without
              // being closed.
              c.buf.resize(static_cast<size_t>(len));
              Handle(c.fd, DecodeRequest(c.buf));
              handedOver = true;
            }
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            // A closed peer or a real error drops the connection; EINTR and EAGAIN keep it
            // waiting.
            closeIt = true;
          }
        }
        // The deadline closes only connections still waiting for data.
        if (!handedOver && !closeIt && now >= c.deadline) closeIt = true;
        if (closeIt) ::close(c.fd);
        if (!closeIt && !handedOver) keep.push_back(std::move(c));
      }
      conns_.swap(keep);
    }
  }

  // Accepts until accept4 fails, usually with EAGAIN once the non-blocking queue is empty.
  void Accept() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) return;
      if (!PeerIsSameUser(c) || conns_.size() >= kMaxConns) {
        ::close(c);
        continue;
      }
      conns_.push_back({c, std::string(), Clock::now() + kReadLimit});
    }
  }

  // Takes over the connection: it is answered and closed here or by the completion.
  static void Handle(int fd, Request req);

  std::string path_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::vector<Conn> conns_;  // only touched by the listener thread (and the destructor after join)
};

// The mutex guards `windows`, `listener` and `nextCounter`. It is also held while a message is
// queued, so a window's context cannot be deleted in between.
struct Registry {
  std::mutex mutex;
  std::map<HWND, EndpointPtr> windows;
  std::unique_ptr<Listener> listener;
  int nextCounter = 1;

  static Registry& Instance() {
    static Registry* r = new Registry;  // never destroyed: threads may still use it at exit
    return *r;
  }
  EndpointPtr Find(HWND h) {
    auto it = windows.find(h);
    return it == windows.end() ? nullptr : it->second;
  }
};

// Runs on the listener thread. For Send, the reply runs as the completion, on the GUI thread or
// wherever the message is dropped, so a slow handler never blocks the listener. The reply is
// written within one second, then the descriptor is closed.
void Listener::Handle(int fd, Request req) {
  auto reply = [fd](bool handled, intptr_t result) {
    std::string frame = EncodeReply(handled ? kStatusOk : kStatusNoWindow, result);
    WriteAllDeadline(fd, frame, Clock::now() + std::chrono::seconds(1));
    ::close(fd);
  };
  Registry& reg = Registry::Instance();
  std::unique_lock lock(reg.mutex);
  EndpointPtr ep = reg.Find(req.hwnd);
  // Unknown or closing windows get kStatusNoWindow, which the sender turns into false.
  if (!ep || !ep->open.load()) {
    lock.unlock();
    reply(false, 0);
    return;
  }
  // A Post is acknowledged once queued; its handler's result is never sent back.
  if (req.kind == winmsg_wire::Kind::Post) {
    QueueLocked(ep, std::move(req.message), nullptr);
    lock.unlock();
    reply(true, 0);  // accepted; handled later on the GUI thread
  } else {
    QueueLocked(ep, std::move(req.message), reply);
  }
}


// ---- delivery --------------------------------------------------------------------------------

enum class Mode { Send, Post };

// One message to one window. For Send, `localTimeoutMs` bounds a wait for a window of this
// process on another thread (<= 0: none), `remoteTimeoutMs` the whole exchange with another
// process (<= 0: none).
bool Deliver(HWND hwnd, Mode mode, WinMessage message, int localTimeoutMs, int remoteTimeoutMs,
             intptr_t* result) {
  // `*result` is zeroed first, so every failure path leaves 0.
  if (result) *result = 0;
  if (!ValidHandle(hwnd)) return false;
  const int pid = PidOf(hwnd);

  if (pid == ::getpid()) {
    Registry& reg = Registry::Instance();
    std::unique_lock lock(reg.mutex);
    EndpointPtr ep = reg.Find(hwnd);
    if (!ep || !ep->open.load()) return false;
    if (mode == Mode::Post) {
      QueueLocked(ep, std::move(message), nullptr);
      return true;
    }
    // On the context's own thread the handler runs directly, because waiting for a queued call
    // this thread would itself have to process would never end.
    if (QThread::currentThread() == ep->context->thread()) {
      lock.unlock();
      bool handled = false;
      intptr_t r = RunHandler(*ep, message, handled);
      if (result) *result = r;
      return handled;
    }
    struct State {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      bool handled = false;
      intptr_t result = 0;
    };
    // Shared by the waiter and the completion, so a completion that fires after a timeout still
    // writes to live memory.
    auto state = std::make_shared<State>();
    QueueLocked(ep, std::move(message), [state](bool handled, intptr_t r) {
      std::lock_guard g(state->m);
      state->done = true;
      state->handled = handled;
      state->result = r;
      state->cv.notify_all();
    });
    lock.unlock();
    std::unique_lock wait(state->m);
    if (localTimeoutMs > 0) {
      // On timeout this returns false while the message stays queued and may still run later.
      if (!state->cv.wait_for(wait, std::chrono::milliseconds(localTimeoutMs), [&] { return state->done; })) {
        return false;
      }
    } else {
      state->cv.wait(wait, [&] { return state->done; });
    }
    if (result) *result = state->result;
    return state->handled;
  }

  // Data over 64 MiB is refused before connecting.
  if (message.data && message.data->size() > kMaxData) return false;
  std::optional<Clock::time_point> deadline;
  // Post gets a fixed 5-second bound on connecting, writing and reading the acknowledgement. Send
  // without a positive timeout waits for as long as the handler takes.
  if (mode == Mode::Post) {
    deadline = Clock::now() + std::chrono::seconds(5);
  } else if (remoteTimeoutMs > 0) {
    deadline = Clock::now() + std::chrono::milliseconds(remoteTimeoutMs);
  }
  // ConnectTo fails both when nothing listens and when the listener belongs to another user.
  int fd = ConnectTo(winmsg_wire::SocketPathOf(pid), deadline);
  if (fd < 0) return false;
  std::string frame =
      winmsg_wire::EncodeRequest(mode == Mode::Post ? winmsg_wire::Kind::Post : winmsg_wire::Kind::Send, hwnd, message);
  char reply[kReplySize];
  bool ok = WriteAllDeadline(fd, frame, deadline) && ReadAllDeadline(fd, reply, sizeof reply, deadline);
  ::close(fd);
  // A missing reply, a wrong magic, or any status but OK (window gone, closed, or its message
  // dropped) gives false.
  if (!ok || std::memcmp(reply, kReplyMagic, 4) != 0) return false;
  std::string r(reply, sizeof reply);
  if (static_cast<uint8_t>(r[4]) != kStatusOk) return false;
  if (result) *result = static_cast<intptr_t>(Get<int64_t>(r, 8));
  return true;
}

}  // namespace

// ---- MessageWindow -----------------------------------------------------------------------------

MessageWindow::MessageWindow() = default;

MessageWindow::~MessageWindow() { Unregister(); }

bool MessageWindow::Register(const std::string& className, const std::string& title, Handler handler,
                             QWidget* widget) {
  // A line feed in the class name would break the line-based description file; the title may hold
  // one, since it is last.
  if (endpoint_ || className.empty() || className.find('\n') != std::string::npos) return false;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  std::filesystem::path dir = RuntimeDir();
  if (dir.empty()) return false;

  auto ep = std::make_shared<detail::WindowEndpoint>();
  ep->className = className;
  ep->title = title;
  ep->handler = std::move(handler);
  ep->widget = widget;
  ep->dir = dir;
  ep->since = RealTimeNs();

  Registry& reg = Registry::Instance();
  std::lock_guard lock(reg.mutex);
  // The first window of the process starts the listener; it stays while any window is registered.
  if (!reg.listener) {
    reg.listener = Listener::Start(dir);
    if (!reg.listener) return false;
  }
  int counter = 0;
  // Up to 511 tries, wrapping from 511 back to 1. Example: with nextCounter 511, counter 511 is
  // tried and nextCounter becomes 1. A counter of 0 after the loop means all 511 are in use.
  for (int tries = 0; tries < static_cast<int>(kCounterMask); ++tries) {
    int c = reg.nextCounter;
    reg.nextCounter = reg.nextCounter % static_cast<int>(kCounterMask) + 1;
    if (!reg.Find(MakeHandle(::getpid(), c))) {
      counter = c;
      break;
    }
  }
  if (counter == 0) return false;
  ep->handle = MakeHandle(::getpid(), counter);
  // The description file is written before the window enters the map. If that fails and no other
  // window exists, the listener just started is stopped again.
  if (!WriteWindowFile(dir, {ep->handle, ::getpid(), ep->since, className, title})) {
    if (reg.windows.empty()) reg.listener.reset();
    return false;
  }
  // The context object has no parent and must live on the application's thread. A Register from a
  // worker moves it there, so queued messages run on the GUI thread.
  ep->context = new QObject;
  if (ep->context->thread() != app->thread()) ep->context->moveToThread(app->thread());
  reg.windows[ep->handle] = ep;
  endpoint_ = ep;
  return true;
}

void MessageWindow::Unregister() {
  EndpointPtr ep = std::move(endpoint_);
  if (!ep) return;
  std::unique_ptr<Listener> stop;
  {
    Registry& reg = Registry::Instance();
    std::lock_guard lock(reg.mutex);
    // Under the registry lock the endpoint is closed, removed from the map and its file unlinked,
    // so no new message can be queued to it after this block.
    ep->open = false;
    reg.windows.erase(ep->handle);
    ::unlink(WindowFile(ep->dir, ep->handle).c_str());
    // The listener is destroyed only after the lock is released: its destructor joins the thread,
    // which may be waiting for this mutex inside Handle.
    if (reg.windows.empty()) stop = std::move(reg.listener);
  }
  // Deleting the context drops its queued messages; their senders are told the window is gone.
  if (QThread::currentThread() == ep->context->thread()) {
    delete ep->context;
  } else {
    // A QObject is deleted on its own thread, so from another thread the deletion is left to the
    // GUI thread's event loop.
    ep->context->deleteLater();
  }
  ep->context = nullptr;
  stop.reset();
}

bool MessageWindow::SetTitle(const std::string& title) {
  if (!endpoint_) return false;
  std::lock_guard lock(endpoint_->titleMutex);
  endpoint_->title = title;
  // The file is rewritten with the original `since`, so the window keeps its place in FindWindow's
  // order. The lock makes concurrent SetTitle calls leave the field and the file with the same
  // title.
  return WriteWindowFile(endpoint_->dir, {endpoint_->handle, ::getpid(), endpoint_->since, endpoint_->className, title});
}

HWND MessageWindow::Handle() const { return endpoint_ ? endpoint_->handle : 0; }

std::string MessageWindow::ClassName() const { return endpoint_ ? endpoint_->className : std::string(); }

std::string MessageWindow::Title() const {
  if (!endpoint_) return {};
  std::lock_guard lock(endpoint_->titleMutex);
  return endpoint_->title;
}

// ---- free functions ----------------------------------------------------------------------------

HWND FindWindow(std::string_view className, std::string_view title) {
  // Windows of all processes are found by scanning the description files in the runtime folder;
  // each match is then checked for a live owner.
  std::filesystem::path dir = RuntimeDir();
  if (dir.empty()) return 0;
  std::vector<WindowInfo> matches;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".win") != 0) continue;
    char* end = nullptr;
    long long h = std::strtoll(name.c_str(), &end, 10);
    if (end != name.c_str() + name.size() - 4 || !ValidHandle(h)) continue;
    std::optional<WindowInfo> info = ReadWindowFile(dir / name, h);
    if (!info) continue;
    // An empty class name or title matches any. The class is compared ignoring ASCII case, the
    // title exactly.
    if (!className.empty() && !EqualsNoCase(info->className, className)) continue;
    if (!title.empty() && info->title != title) continue;
    matches.push_back(std::move(*info));
  }
  ::closedir(d);
  // Oldest registration first, ties broken by the lower handle, so the same window wins on every
  // call while it lives.
  std::sort(matches.begin(), matches.end(), [](const WindowInfo& a, const WindowInfo& b) {
    return a.since != b.since ? a.since < b.since : a.handle < b.handle;
  });
  // Caches each pid's probe, so every other process is probed at most once, for up to two seconds
  // each.
  std::map<int, bool> alive;
  for (const WindowInfo& w : matches) {
    // This process's own windows are checked against the registry, without a socket probe.
    if (w.pid == ::getpid()) {
      Registry& reg = Registry::Instance();
      std::lock_guard lock(reg.mutex);
      if (reg.Find(w.handle)) return w.handle;
      continue;  // being unregistered right now
    }
    auto it = alive.find(w.pid);
    if (it == alive.end()) it = alive.emplace(w.pid, ListenerAlive(w.pid)).first;
    if (it->second) return w.handle;
    // Its process has ended (or no longer listens): the entry is stale.
    ::unlink(WindowFile(dir, w.handle).c_str());
    // The socket is removed only when its process is gone; a live process that does not answer
    // keeps it.
    if (ProcessGone(w.pid)) ::unlink(winmsg_wire::SocketPathOf(w.pid).c_str());
  }
  return 0;
}

bool IsWindow(HWND hwnd) {
  if (!ValidHandle(hwnd)) return false;
  int pid = PidOf(hwnd);
  if (pid == ::getpid()) {
    Registry& reg = Registry::Instance();
    std::lock_guard lock(reg.mutex);
    return reg.Find(hwnd) != nullptr;
  }
  // A window of another process needs both its description file and a listener that answers.
  std::filesystem::path dir = RuntimeDir();
  if (dir.empty() || !ReadWindowFile(WindowFile(dir, hwnd), hwnd)) return false;
  return ListenerAlive(pid);
}

// The local wait has no limit, and the remote exchange is bounded by kDefaultSendTimeoutMs. A
// failure returns 0, the same as a handler that returned 0.
intptr_t SendMessage(HWND hwnd, uint32_t msg, intptr_t wParam, intptr_t lParam) {
  intptr_t result = 0;
  WinMessage m;
  m.msg = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  Deliver(hwnd, Mode::Send, std::move(m), 0, kDefaultSendTimeoutMs, &result);
  return result;
}

// The one timeout bounds both the wait for a local window and the remote exchange; the return
// value tells a failure apart from a result of 0.
bool SendMessageTimeout(HWND hwnd, uint32_t msg, intptr_t wParam, intptr_t lParam, int timeoutMs,
                        intptr_t* result) {
  WinMessage m;
  m.msg = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  return Deliver(hwnd, Mode::Send, std::move(m), timeoutMs, timeoutMs, result);
}

// True once the message is queued locally, or acknowledged by the other process as queued.
bool PostMessage(HWND hwnd, uint32_t msg, intptr_t wParam, intptr_t lParam) {
  WinMessage m;
  m.msg = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  return Deliver(hwnd, Mode::Post, std::move(m), 0, 0, nullptr);
}

intptr_t SendCopyData(HWND hwnd, HWND from, intptr_t dwData, std::string_view bytes) {
  WinMessage m;
  m.msg = WM_COPYDATA;
  // As with WM_COPYDATA, the sender's handle travels in wParam; lParam stays 0 because the bytes
  // go in `data`.
  m.wParam = from;
  m.lParam = 0;
  m.dwData = dwData;
  m.data = std::string(bytes);
  intptr_t result = 0;
  Deliver(hwnd, Mode::Send, std::move(m), 0, kDefaultSendTimeoutMs, &result);
  return result;
}

intptr_t SendData(HWND hwnd, uint32_t msg, intptr_t wParam, intptr_t lParam, std::string_view bytes, int timeoutMs) {
  WinMessage m;
  m.msg = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.data = std::string(bytes);
  intptr_t result = 0;
  Deliver(hwnd, Mode::Send, std::move(m), 0, timeoutMs, &result);
  return result;
}

bool SendWinMessage(HWND hwnd, const WinMessage& message, int timeoutMs, intptr_t* result) {
  return Deliver(hwnd, Mode::Send, message, timeoutMs, timeoutMs, result);
}

// Posted, so the caller never waits. RunHandler raises the window's widget when one is attached,
// and otherwise passes the message to the window's handler.
bool BringToFront(HWND hwnd) { return PostMessage(hwnd, WM_TV_BRINGTOFRONT, 0, 0); }

namespace winmsg_wire {

std::string EncodeRequest(Kind kind, HWND hwnd, const WinMessage& message) {
  const bool hasData = message.data.has_value();
  // The length is capped at 64 MiB, and only that many bytes are appended; Deliver refuses larger
  // data before encoding.
  const uint32_t dataLen = hasData ? static_cast<uint32_t>(std::min<size_t>(message.data->size(), kMaxData)) : 0;
  std::string out(kHeaderSize, '\0');
  std::memcpy(out.data(), kRequestMagic, 4);
  out[4] = static_cast<char>(kVersion);
  out[5] = static_cast<char>(kind);
  Put<int64_t>(out, 8, static_cast<int64_t>(hwnd));
  Put<uint32_t>(out, 16, message.msg);
  Put<uint32_t>(out, 20, hasData ? kFlagHasData : 0);
  Put<int64_t>(out, 24, static_cast<int64_t>(message.wParam));
  Put<int64_t>(out, 32, static_cast<int64_t>(message.lParam));
  Put<int64_t>(out, 40, static_cast<int64_t>(message.dwData));
  Put<uint32_t>(out, 48, dataLen);
  if (hasData) out.append(message.data->data(), dataLen);
  return out;
}

// Example: pid 1234 gives "<runtime folder>/1234.sock". Without a runtime folder the result is
// empty, and FillAddress then refuses it.
std::string SocketPathOf(int pid) {
  std::filesystem::path dir = RuntimeDir();
  if (dir.empty()) return {};
  return (dir / (std::to_string(pid) + ".sock")).string();
}

}  // namespace winmsg_wire

}  // namespace plat
