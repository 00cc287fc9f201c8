#pragma once
// Window messages with the Windows meaning, across processes of this user and inside one.
//
// A window that others find or message registers an endpoint (MessageWindow): a class name, a
// title and a numeric handle. Every process with registered windows listens on one Unix socket
// in the per-user runtime folder (RuntimeDir(), mode 0700); connections from another user are
// refused. Each window is also described by a small file there, which FindWindow reads.
//
// Handles are positive integers below 2^31 made of the owner's process id and a counter, so they
// are unique across processes and can be passed in decimal on command lines (and kept in an int).
//
// Handlers always run on the GUI thread of the owning process (the thread of the
// QCoreApplication), one message at a time, also while that thread shows a modal dialog:
// - another process: its message arrives on a listener thread and is queued to the GUI thread;
// - a worker thread of the same process: the message is queued to the GUI thread and a send
//   waits for the handler (without a time limit, as a SendMessage within one program does);
// - the GUI thread itself: the handler runs directly, before the call returns.
//
// Sends to another process wait at most kDefaultSendTimeoutMs (30 s): a hung receiver costs the
// sender that long and the send then returns 0. Posts wait only until the receiving process has
// queued the message (a few milliseconds, independent of its GUI thread; at most 5 s).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QWidget;

namespace plat {
namespace detail {
struct WindowEndpoint;
}

using HWND = std::intptr_t;

// Messages the system uses.
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_COPYDATA = 0x004A;
constexpr uint32_t WM_DEVICECHANGE = 537;
constexpr intptr_t DBT_DEVNODES_CHANGED = 7;  // wParam of WM_DEVICECHANGE
constexpr uint32_t WM_USER = 0x0400;
constexpr uint32_t WM_ERP_REQUEST = 1126;     // WM_USER + 102
constexpr uint32_t WM_APP_TERMINATE = 1127;   // WM_USER + 103
constexpr uint32_t WM_ZDKP_FILLTITLE = 1130;  // WM_USER + 106
constexpr uint32_t WM_ZDKP_AUTOISSUE = 1133;  // WM_USER + 109
constexpr uint32_t WM_ZDKP_WAITTITLE = 1134;  // WM_USER + 110
constexpr uint32_t WM_ZDKP_LOCALISSUE = 1135; // WM_USER + 111
constexpr uint32_t WM_UPGRADE_NOTIFY = 2088;  // WM_USER + 1064
// Asks a window to show itself in front (restored when minimised); see BringToFront.
constexpr uint32_t WM_TV_BRINGTOFRONT = 0x8000 + 0x101;  // WM_APP + 0x101

constexpr int kDefaultSendTimeoutMs = 30000;

// Outside programs reach the controls of this program's windows the way Windows programs do with
// BM_CLICK, WM_COMMAND and PrintWindow: WM_COPYDATA to any window endpoint of the program with
// dwData kControlRequest and the text "<verb> <name>[ <argument>]":
//   click NAME       clicks the button, menu item or clickable label (right after the message
//                    returns, so a modal window it opens does not hold the sender); 1 when found
//   exists NAME      1 when a window, control or menu item of that name exists (shown or not)
//   visible NAME     1 when a shown window or control of that name exists
//   grab NAME FILE   saves a picture of the window or control (shown or not) as PNG; 1 on success
//   type NAME TEXT   sets the text of an edit box (as WM_SETTEXT does); 1 when it is one
//   select NAME ROW  makes row ROW (from 0) of a list the selected one; 1 when there is that row
//   close NAME       closes the window (right after the message returns, as click); 1 when found
// NAME is an object name, or a path of names "window/child/...". An open modal window is searched
// first, then the top-level windows. Only peers of the same user reach an endpoint.
constexpr intptr_t kControlRequest = 0x43544C31;  // "CTL1"

struct WinMessage {
  uint32_t msg = 0;
  intptr_t wParam = 0;
  intptr_t lParam = 0;
  // WM_COPYDATA: wParam is the sender's window (0 for none), lParam is 0, and the record's
  // dwData and bytes are here. SendData fills `data` for other messages too.
  intptr_t dwData = 0;
  std::optional<std::string> data;
};

// A registration that a window owns. Create, use and destroy it on the GUI thread; a
// QCoreApplication must exist while it is registered.
class MessageWindow {
 public:
  using Handler = std::function<intptr_t(const WinMessage&)>;

  MessageWindow();
  ~MessageWindow();  // unregisters
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  // Registers the endpoint. `handler` gets every message (exceptions it throws count as result 0).
  // With `widget`, WM_TV_BRINGTOFRONT shows, restores and raises that widget (result 1) instead
  // of reaching the handler. Returns false when already registered, when the class name is
  // empty, or when the runtime folder or the listener cannot be set up.
  bool Register(const std::string& className, const std::string& title, Handler handler,
                QWidget* widget = nullptr);
  void Unregister();
  bool SetTitle(const std::string& title);

  HWND Handle() const;  // 0 when not registered
  std::string ClassName() const;
  std::string Title() const;

 private:
  std::shared_ptr<detail::WindowEndpoint> endpoint_;
};

// The first window whose class name matches (without regard to ASCII letter case) and whose
// title matches exactly; an empty class name or title matches any. When several match, the one
// registered first wins. Entries of processes that have ended are removed on the way.
// Returns 0 when none is found.
HWND FindWindow(std::string_view className, std::string_view title);

// True when the window exists and its process is alive.
bool IsWindow(HWND hwnd);

// Waits for the receiver's handler and returns its result; 0 when the window does not exist,
// the receiver does not answer within kDefaultSendTimeoutMs, or the connection fails.
intptr_t SendMessage(HWND hwnd, uint32_t msg, intptr_t wParam, intptr_t lParam);

// The same with a chosen limit (timeoutMs <= 0: no limit) for a window of another process or of
// another thread of this one. Returns false when the message was not handled (no window,
// time-out, failure); the result goes to *result. After a time-out the handler may still run.
bool SendMessageTimeout(HWND hwnd, uint32_t msg, intptr_t wParam, intptr_t lParam, int timeoutMs,
                        intptr_t* result);

// Queues the message for the window and returns without waiting for the handler.
// False when the window does not exist or the message could not be handed over.
bool PostMessage(HWND hwnd, uint32_t msg, intptr_t wParam, intptr_t lParam);

// WM_COPYDATA: sends `bytes` (any bytes, NUL included) with dwData; `from` is the sender's
// window or 0. Waits like SendMessage and returns the receiver's result.
intptr_t SendCopyData(HWND hwnd, HWND from, intptr_t dwData, std::string_view bytes);

// Any message with a block of bytes beside wParam and lParam (for a receiver in another process,
// where an address in lParam would mean nothing). Waits like SendMessage.
intptr_t SendData(HWND hwnd, uint32_t msg, intptr_t wParam, intptr_t lParam, std::string_view bytes,
                  int timeoutMs = kDefaultSendTimeoutMs);

// The general form: any message record (msg, wParam, lParam, dwData, data), with a limit as
// SendMessageTimeout. Returns false when the message was not handled.
bool SendWinMessage(HWND hwnd, const WinMessage& message, int timeoutMs, intptr_t* result);

// Asks the window to come to the front (posted WM_TV_BRINGTOFRONT). False when it does not exist.
bool BringToFront(HWND hwnd);

namespace winmsg_wire {
// The frame a sender writes (exposed for tests of the receiver's checks).
enum class Kind : uint8_t { Send = 1, Post = 2 };
std::string EncodeRequest(Kind kind, HWND hwnd, const WinMessage& message);
// The socket path of a process's listener.
std::string SocketPathOf(int pid);
}  // namespace winmsg_wire

}  // namespace plat
