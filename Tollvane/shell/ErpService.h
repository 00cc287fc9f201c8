#pragma once
// The ERP request service: other programs of the merchant connect over TCP (port 12389 on the
// loopback address by default: any peer may issue invoices, so other machines reach it only when
// the setting erpbind names an address to serve them on; what a request does with a file is judged
// for the account at the other end, see ErpDispatch.h) and send one request per connection: GBK text lines, each trimmed
// (blanks and control characters at both ends) and joined without separator, up to and including
// the first line that holds "</business>". The reply (GBK, no line end, possibly empty) is written
// back and the connection closed.
//
// Each connection that is served runs on a thread of its own. Its request is handed to the GUI
// thread, which runs the dispatcher (ErpDispatch.h) one request at a time, while the connection
// thread waits for its own reply: an ERP request and its reply never meet another connection's. A
// connection that arrives while a request is being dispatched (AppContext::m_busy) is answered
// "ERR:(-1)服务正忙" at once by the thread that accepts connections, without a thread of its own
// (a client that retries fast would otherwise start one thread per retry).
//
// The hand-over: with a target window (SetTargetWindow), WM_ERP_REQUEST is posted to it with
// wParam 0 and an unguessable ticket in lParam, and the window's procedure passes the message to
// OnRequestMessage (ErpWndProc does that and the window's other messages). Without one, the
// request is queued straight to the QCoreApplication's thread. Either way the GUI thread must run
// its event loop.
//
// A request is complete with the line that holds "</business>"; that line may also end where the
// input ends (the client closed or shut its sending side after it, or fell silent after it). A
// client that shuts its sending side after its request (nc -N, many scripts) is served and
// answered like any other: a connection counts as gone only when the client reset it or a write
// to it fails. What the reply reports as done (the job file filekp consumed) is settled once the
// client's side acknowledged the whole reply, also when the client reset the connection after
// that; otherwise the job file stays, and the same request sent again is told what became of its
// serial.
//
// Limits (ErpServiceOptions), so that idle or slow clients cannot keep others out:
// - a line longer than 16384 bytes, or a request beyond maxRequestBytes, is answered
//   kErpTooLong and the connection closed;
// - the first byte must come within idleTimeoutMs of the connect, and each later byte within
//   idleTimeoutMs of the one before; the whole request must arrive within readTimeoutMs;
// - a place is held by a connection from its accept until its reply is written (or could not be
//   written within writeTimeoutMs): what follows (the client's acknowledgement, the gentle close)
//   holds no place, whatever the client reads. The replies the dispatcher makes are bounded
//   (ErpDispatch.h) and fit the socket at once;
// - at most maxConnections places, and at most maxPerPeer of them for one address. A connection
//   that finds no place waits for one, in the order of arrival (at most maxConnections waiting, and
//   maxPerPeer of one address), up to queueMs, and is then answered "ERR:(-1)服务正忙". A place is
//   made for the first waiting connection by a connection without a whole request that is older
//   than graceMs: of the waiting one's own address when that address holds its cap, else of the
//   address holding the most places (never of one holding fewer than the waiting one's would),
//   and there the one that sent the fewest bytes of whole lines (of equals the oldest): bytes of
//   an unfinished line earn nothing. A connection is never pushed
//   out in its first graceMs: a client that sends its request whole within that time, in any
//   number of pieces, is served. The connection that gives way is answered "ERR:(-1)服务正忙",
//   its write side closed and what its client still sends read away for a short while, so the
//   client reads the busy text rather than a reset;
// - a request whose connection was reset before it is dispatched is not dispatched;
// - a request that is not valid GBK text is logged and answered "ERR:(-1)未知错误";
// - the day-log entries of requests that do no work, and the port's one-line refusals, take at
//   most logBudgetBytes a logPeriodMs, the rest counted in one summary line a period
//   (ErpLogBudget.h). A request's "输入：" entry is written when its dispatch begins.
// A request that ends without "</business>" (the client stopped sending, or went idle or over
// time after sending part of it) is answered kErpIncomplete; nothing is dispatched. A connection
// that sent nothing is closed without a reply.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ErpDispatch.h"
#include "Ini.h"
#include "WinMsg.h"

struct AppContext;

struct ErpServiceOptions {
  int port = 12389;                           // 0: any free port (see ErpService::Port)
  std::string bindAddress = "127.0.0.1";      // a dotted IPv4 address ("0.0.0.0": all); "": loopback
  int readTimeoutMs = 5 * 60 * 1000;          // for the whole request of one connection
  int idleTimeoutMs = 10 * 1000;              // before the first byte and between two bytes
  int writeTimeoutMs = 10 * 1000;             // for writing the reply and its acknowledgement
  int maxConnections = 64;                    // connections read or waiting at the same time
  int maxPerPeer = 8;                         // of those, from one client address
  int graceMs = 5 * 1000;                     // a connection this young never gives way
  int queueMs = 10 * 1000;                    // a connection without a place waits this long for one
  int evictedDrainMs = 2 * 1000;              // a connection that gave way is read this long for the rest
  std::size_t maxRequestBytes = 4u << 20;     // joined request text
  // The day log's budget for the requests that do no work (ErpLogBudget.h): bytes a period.
  std::size_t logBudgetBytes = 64 * 1024;
  int logPeriodMs = 60 * 1000;
};

// The replies to what the service cannot take.
inline constexpr char kErpIncomplete[] = "ERR:(-1)请求不完整(缺少</business>)";
inline constexpr char kErpTooLong[] = "ERR:(-1)请求过长";

// The line limit of a request line (without its line end).
inline constexpr std::size_t kErpMaxLineLength = 16384;

inline constexpr char kErpDefaultBind[] = "127.0.0.1";

// The options from the program INI, [SETTING]: erpport (12389), erpbind (127.0.0.1; empty also
// means loopback, 0.0.0.0 every address),
// erptimeout (seconds for one request, 300), erpidle (seconds of silence, 10), erpmaxconn (64),
// erpmaxpeer (8, kept below erpmaxconn). Values out of range keep the default. The write time-out,
// the grace, the wait for a place and the reading after giving way are the program's own.
ErpServiceOptions ReadErpServiceOptions(const std::string& programIni);
ErpServiceOptions ReadErpServiceOptions(const plat::IniSnapshot& programIni);

class ErpService {
 public:
  explicit ErpService(AppContext& ctx, ErpServiceOptions options = {});
  ~ErpService();  // Deactivate
  ErpService(const ErpService&) = delete;
  ErpService& operator=(const ErpService&) = delete;

  // Settings taken at the next Activate (and the hooks at once).
  void SetOptions(const ErpServiceOptions& options);
  ErpServiceOptions Options() const;
  void SetDispatchHooks(ErpDispatchHooks hooks);
  // The window that gets WM_ERP_REQUEST (0: queue to the QCoreApplication's thread).
  void SetTargetWindow(plat::HWND window);
  // The service label's text ("正在执行开票..." while a request is dispatched, "服务已启动..."
  // after it); called on the GUI thread.
  void SetServiceTextHook(std::function<void(const std::string&)> hook);

  // Opens the port and accepts connections. 0 when listening (also when already active); -1 when
  // the port cannot be opened (in use, no right, bad bind address): LastError() says why in the
  // program's words ("端口已被占用", without the port), a day-log line is written and nothing is
  // left half-started.
  int Activate();
  // Stops accepting, ends every open connection (a request waiting for the GUI thread is dropped
  // without a reply) and waits for the connection threads. Safe on the GUI thread.
  void Deactivate();
  bool Active() const;
  // The port listened on (the free port chosen for 0); 0 when not active.
  int Port() const;
  std::string LastError() const;

  // WM_ERP_REQUEST on the GUI thread: dispatches the request of the ticket in lParam and hands
  // its reply back to its connection. wParam other than 0, or a ticket that is unknown or already
  // taken, is swallowed without effect (result 0). Returns the dispatcher's result code.
  intptr_t OnRequestMessage(intptr_t wParam, intptr_t lParam);

  // Connections since construction: accepted, answered busy (dispatch running or too many
  // connections), dispatched; and the connections open now.
  struct Counters {
    long long accepted = 0;
    long long busy = 0;
    long long dispatched = 0;
    long long open = 0;
    long long handed = 0;     // of those, connections whose whole request was handed over
    long long received = 0;   // bytes of their requests read so far
    long long abandoned = 0;  // requests not dispatched: their connection was reset
    long long evicted = 0;    // connections without a whole request closed to make room
  };
  Counters GetCounters() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// What the main window's procedure hands on, besides the service.
struct ErpWindowHooks {
  std::function<void()> terminate;      // WM_APP_TERMINATE: end the application (no close question)
  std::function<void()> startCheckKey;  // device change: start one disk check (CheckKeyThread)
};

// The window procedure's part for WM_ERP_REQUEST (to `service`, when given), WM_APP_TERMINATE and
// WM_DEVICECHANGE with DBT_DEVNODES_CHANGED. Returns the result for a message it handled, nullopt
// for every other message (the caller's inherited procedure handles it).
std::optional<intptr_t> ErpWndProc(AppContext& ctx, ErpService* service, const plat::WinMessage& message,
                                   const ErpWindowHooks& hooks);

// The framing of one connection, as the service reads it: lines from the connected socket `fd`
// joined into `request` (GBK bytes) until the line with "</business>" (or the input's end after
// it). 0 complete, 1 closed by the peer before that, 2 not complete within timeoutMs, 3 a line over kErpMaxLineLength, 4 more than
// maxBytes. For the fuzz targets and tools that frame requests without a service.
int ReadErpRequest(int fd, int timeoutMs, std::size_t maxBytes, std::string& request);
