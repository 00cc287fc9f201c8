#pragma once
// The dispatcher of ERP requests and the window-side handling that goes with it.
//
// A request is a text with the root element business, read by plain tag search (GetTagValue of
// Common.h, which is also the window's TfrmMain::GetTagValue), never by an XML parser. Its id says
// what to do:
//   filekp          issue the invoice request of the job file named by <filename>
//   opapi           pass one raw disk request (<filename>, coded) through to the disk
//   skupload        start the result-file upload
//   DZFPUpload_SKP  post a result document (<filedata>, coded) to the cloud's upload address
//   GenPDFUrl       ask the cloud for the PDF address of an issued invoice (<data>, coded)
//   PushDzfpData    push an issue result (<filedata>, coded) to the cloud
//   sendheart       nothing
// and any other id is answered kErpUnknownId, a request without an id kErpNoId. Ids compare
// exactly.
//
// Everything here runs on the GUI thread, one request at a time (see ErpService.h), over the
// application context; each dispatch makes its own issuing and cloud objects. Texts are UTF-8.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "NamedFile.h"

struct AppContext;

// The reply preset before every dispatch; it stays when the dispatcher fails with an exception.
inline constexpr char kErpUnknownError[] = "ERR:(-1)未知错误";
// The reply of a connection that arrives while another request is dispatched.
inline constexpr char kErpBusy[] = "ERR:(-1)服务正忙";
// The replies to a request whose id names nothing the service does, and to one without an id.
inline constexpr char kErpUnknownId[] = "ERR:(-1)不支持的请求id";
inline constexpr char kErpNoId[] = "ERR:(-1)请求缺少id";

// The bounds of what a peer's text makes the port write. A file name longer than the longest path
// the system opens names no file and is refused before anything is looked up. A name or id echoed
// in a reply is cut to kErpEchoName bytes as the client sent it (GBK, see ErpHead), an error text
// to kErpMaxErrorText and an address of GenPDFUrl to kErpMaxUrl (each marked as cut), so that any
// reply but opapi's fits a socket's smallest send buffer (4 KB) and is written at once, whether or
// not its client reads. A request or reply reaches the day log whole up to kErpLogWhole bytes of
// GBK, else as its head, size and checksum; a long name stands whole only in its request's entry,
// and cut wherever the dispatch's day-log lines repeat it.
inline constexpr std::size_t kErpMaxFileName = 4095;
inline constexpr std::size_t kErpEchoName = 256;
inline constexpr std::size_t kErpMaxErrorText = 1024;
inline constexpr std::size_t kErpMaxUrl = 1024;
inline constexpr std::size_t kErpLogWhole = 4096;
// The id of a request as the log budget's summary names it.
inline constexpr std::size_t kErpLogId = 32;

// A text of the port (a request, a reply, a name the client sent) cut for showing by its GBK form,
// the bytes that cross the socket: the text itself when that has at most `limit` bytes, else its
// head (at most `limit` GBK bytes, never half a character) and "…(已截断，共N字节)", N counting
// the whole text's GBK bytes; with `checksum`, the mark also gives their checksum (FNV-1a, 64
// bits): "…(已截断，共N字节，校验码XXXXXXXXXXXXXXXX)", which the client can compute of what it sent.
std::string ErpHead(const std::string& text, std::size_t limit, bool checksum = false);

// The user a request came from, as the kernel told it (plat::LocalPeerAccount: the account that
// made the socket at the other end of a connection from this machine); nothing when it could not
// be told (another machine, a client that let go of its socket before its turn, a failed lookup). A request does with a named file only what that user
// could do itself; one of a user that cannot be told may name only the job folders of its id.
using ErpPeer = std::optional<uid_t>;

// What the dispatcher starts but does not own.
struct ErpDispatchHooks {
  // skupload: starts the result-file upload thread and returns at once. Without it nothing is
  // uploaded; the request is answered the same way (the empty text).
  std::function<void()> startSkUpload;
};

// A coded element: line breaks (CR LF pairs) removed, Base64-decoded, the bytes read as UTF-8 text
// that must have a GBK form. Throws std::runtime_error when the bytes are not such text (which is
// what a text that was no Base64 decodes to).
std::string DecodeErpField(const std::string& text);

// What is left to do once the reply has reached its client: the job file that filekp consumed is
// deleted only then, so that a client that gave up and sends the same file again is told what
// became of its serial ("该流水号已开具发票…") instead of "开具文件不存在".
struct ErpAfterReply {
  NamedFile consumedJob;  // `opened` false: nothing to delete
};
// Deletes what the reply reported as done when it was delivered; else leaves it (logged).
void FinishErpReply(ErpAfterReply& after, bool delivered);

// Runs the request and writes the reply (also "" for the ids without one). Returns the
// operation's result code, -1 for the ids without one. Exceptions of the filekp and cloud
// branches reach the caller with the reply untouched; the opapi branch answers "" instead.
// With `after`, the job file filekp consumed is left there for the caller (FinishErpReply);
// without it, it is deleted at once.
int DispatchErpRequest(AppContext& ctx, const std::string& request, std::string& reply,
                       const ErpDispatchHooks& hooks = {}, ErpAfterReply* after = nullptr, ErpPeer peer = {});

// The window's handling of one ERP request: presets the reply to kErpUnknownError, sets m_busy,
// dispatches, and clears m_busy again also when the dispatcher throws (the exception is
// swallowed, the preset reply stays). Returns the dispatcher's result code (-1 after an
// exception).
int HandleErpRequest(AppContext& ctx, const std::string& request, std::string& reply,
                     const ErpDispatchHooks& hooks = {}, ErpAfterReply* after = nullptr, ErpPeer peer = {});

// A request or reply as the day log takes it: MaskErpRequestForLog, then cut to kErpLogWhole.
std::string ErpTextForLog(const AppContext& ctx, const std::string& text);

// The request as the day log may show it: the disk passwords inside the coded raw disk request of
// an opapi request are masked and the element coded again, so that no password reaches the log
// (not even in Base64). Other requests are returned as they are (the logger masks plain fields).
std::string MaskErpRequestForLog(const AppContext& ctx, const std::string& request);

// The file an ERP request names is the ERP program's own choice ("\" counts as a folder
// separator); the job and upload steps open it once (NamedFile.h: no link, no pipe or device, no
// second name, a few MB at most), and this check, made on the descriptor before the file is read,
// keeps the request away from the program's own installation by what the file and its folders
// are: the program folder (INI files, locks, libraries), the data folder (database, ledger,
// journals, attempt records), the day-log folders of the main program and of the service, the
// runtime folder (instance lock), hx_file and the job-folder tree fp_file; and from the kernel's
// /proc, /sys and /dev. Of that tree only the job folder the id is for is open to it, and there no
// writer's hidden temporary file ("." first): filekp yun_file, DZFPUpload_SKP dzfp_file/upload,
// PushDzfpData dzfp_file/upload_cloud and its gen. Beyond that, the request acts with its sender's
// rights: `sender` (when it could be told) must be able to read the file and delete it itself
// (MayRead, MayDelete); without a sender, only a file of the program's own user in the id's job
// folder is taken. Returns why the file is refused, "" when it may be used.
std::string ErpFileRefusal(const AppContext& ctx, const std::string& id, const NamedFile& file,
                           const std::optional<Account>& sender);

// ---- the window's other messages ----

// The device-change notification (WM_DEVICECHANGE with DBT_DEVNODES_CHANGED): the next close
// skips its question; when the window has been shown and the disk is a tax-control disk
// (m_keytype "0"), a day-log entry and one disk check (`startCheckKey`). Returns true when a
// check was started.
bool HandleDeviceChange(AppContext& ctx, const std::function<void()>& startCheckKey);
