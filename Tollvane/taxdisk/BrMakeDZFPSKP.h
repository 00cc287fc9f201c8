#pragma once
// Electronic invoices through the tax disk: the invoice request reader (REQUEST_COMMON_FPKJ to
// the disk's issue request FPKJ), issuing with its one retry, issuing from a job file, fetching a
// pending request from the cloud into a job file, and raw disk requests with their recovery.
//
// Make one object per operation on the caller's stack. Texts are UTF-8.
//
// One invoice request is issued at most once, whichever threads hand it over at the same time and
// whatever crash or disk fault comes between: IssueFromFile's serial-number check, the disk call,
// the table row, the result file and the removal of the job file form one step that callers take
// in turn; before the disk is asked to issue, the attempt is recorded durably (IssueAttempt.h) with
// the number the disk will give, and an attempt that got no clear answer is settled by asking the
// disk before anything of that request is sent again, and before any other request is issued.
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include <pugixml.hpp>

#include "NamedFile.h"

struct __FPINFO;

struct AppContext;
struct __FPTITLE;
struct IssuedRecord;
struct IssueAttempt;
enum class AttemptState;
class CSKPMgr;

class BrMakeDZFPSKP {
 public:
  // `mode` is kept for the callers that pass it; nothing reads it.
  explicit BrMakeDZFPSKP(AppContext& ctx, int mode = 0);

  std::string GetErrorMsg() const { return error_; }

  // The shared plain tag search (see GetTagValue in Common.h).
  std::string GetTagValue(const std::string& text, const std::string& tag, int decode = 0) const;
  // The text of the node's first child element of that name, or of the child's attribute when
  // `attribute` is given; "" when absent. Throws when the child holds elements instead of text.
  static std::string GetChildValue(const pugi::xml_node& node, const std::string& child,
                                   const std::string& attribute = {});

  // 0 with the disk issue request in `diskRequest` (untouched on failure); -1 with the error text
  // "xml数据格式解析错误！", "xml数据格式内容错误！", "FPQQLSH不能为空！", the text for characters
  // without a GBK form, or unchanged (item list missing, an element holding elements).
  int ReadDZFPFromXml(const std::string& request, std::string& diskRequest);

  // 0 issued (result file and row written; also when an earlier attempt turns out issued), -99 both
  // attempts refused and the disk confirms nothing was issued (result file written), 4 the disk is
  // missing or its clock is wrong, or it cannot be told yet what became of an attempt of this or of
  // another serial, or the attempt could not be recorded (nothing written; error text set in these
  // cases), -1 the request could not be converted or its serial number cannot name a file (error
  // text set).
  int IssueInvoice(const std::string& request, bool log);

  // Issues the request held in a job file ("<data>" + Base64 of the UTF-8 request + "</data>") and
  // deletes the file once the disk gave a final answer: the IssueInvoice result; -1 for an empty
  // file (a result document waits in upload_cloud), a serial number already issued (error text
  // "该流水号已开具发票" with the invoice's code and number; the ledger of issued invoices answers
  // this, also when the database lost the row), a file that is no longer there, or a file that
  // cannot be read or decoded (kept, error text says why). A job of yun_file whose content can
  // never be issued (no payload, no UTF-8, a request that does not convert or whose serial cannot
  // name a file) is reported once to the cloud as a failed issue (upload_cloud) and moved to
  // yun_file/bad. 4 also when the ledger cannot be read (nothing is issued then), and when an
  // issued invoice is not yet all stored (error text says which; the file stays).
  // The job file is opened once, read through that descriptor and deleted only while its name
  // still leads to it (NamedFile.h); a file that is not a regular one of bounded size is refused
  // ("文件名无效：") and left alone, and an empty file is consumed as an empty job only when its
  // name ends in ".txt".
  int IssueFromFile(const std::string& path, bool log);
  // For a caller that names job files from outside (the ERP service): a further check of the file
  // opened, and whether a consumed file is left to the caller (TakeConsumed), who deletes it once
  // its client has been told the result.
  void SetJobFileCheck(NamedFileCheck check, bool callerRemoves);
  // The file the last IssueFromFile consumed and left to the caller; `opened` is false for none.
  NamedFile TakeConsumed();

  // Fetches one pending invoice request from the cloud and queues it in yun_file: 0 queued, -1 with
  // the error text set. `jobSaveBusy` (the worker form's flag) is set while the file is written.
  int StartSKPDzfp(bool log, std::atomic<bool>* jobSaveBusy = nullptr);

  // A raw disk request passed through unchanged; the disk's answer, or a short FPKJ result after
  // a faulted issue that the disk's own queries confirm, or after a successful issue whose answer
  // lacked the invoice code or number. "" when the disk could not be asked.
  std::string SKPOperateAPI(const std::string& fplxdm, const std::string& request, bool log);

  // True while an attempt of this serial number is open (the disk may have issued it and its row
  // and result file are not yet both stored).
  static bool WasIssued(const AppContext& ctx, const std::string& serial);

  // At start-up, once the disk answers: every open attempt is settled by asking the disk; an
  // invoice it issued gets its row and result file (and so its upload), a row without its result
  // file gets the file back from the row's C_DATA.
  // At start-up (`startup`) the rows that the ledger of issued invoices (IssuedLedger.h) holds and
  // the database lacks are rebuilt first, and rows the ledger lacks are added to it; an attempt
  // whose number is not provably its own, or whose record does not read (its request then taken
  // from its job in yun_file), is looked for among the disk's invoices that nobody holds. The workers
  // run it again while attempts stay open (a row or result file that could not be stored), with
  // `startup` false. The program itself settles with `rebuildRows` false and rebuilds the rows
  // beside the window (StartRebuild).
  static void SettleOpenAttempts(AppContext& ctx, bool startup = true, bool rebuildRows = true);
  // The start-up's check of the database against the ledger (RebuildFromLedger) on a thread of its
  // own, beside the window: requests meanwhile are checked against the ledger, which is whole from
  // the start. Nothing happens while a check still runs. StopRebuild asks it to end after the rows
  // in hand and waits for it (before the context goes).
  static void StartRebuild(AppContext& ctx);
  static void StopRebuild();
  // True while any attempt is open that does not wait for the merchant (one that waits is looked
  // at again by a re-send of its request, by every other issue and at the next start).
  static bool HasOpenAttempts(const AppContext& ctx);

  // ---- title fills through the invoicing component (FillRequest.h, FillRequest.cpp) ----
  // Fetches the next WeChat title from the cloud and fills it: 0 when a request was handed to the
  // component (whatever it answered), -1 otherwise. The two keys are the worker form's
  // m_wxTitleKey and m_wxTitleLastKey: a title whose KEY equals the last one is not filled again,
  // and a title the component refused is taken again on the next call.
  int FillWXTitle(bool log, std::string& wxTitleKey, std::string& wxTitleLastKey);
  // A scanner's title text, or the Base64 of a title JSON. 0, or -1 (the error text is the
  // component's returnmsg when it refused; a title without a name is never sent).
  int FillScannedTitle(const std::string& text);
  // A title text holding ghdwsbh, ghdwmc, ghdwdzdh and ghdwyhzh; the request also carries the
  // program INI's htname and vkhead. 0, or -1 with the component's returnmsg as error text.
  int FillTitle(const std::string& titleText);
  // The same title at a screen position (business 1010).
  int FillTitlePosition(const std::string& titleText, int x, int y, int offset);
  // "11" name "→2" taxpayer number "→3" address and telephone "→4" bank and account "→": 0 with the
  // parts in `title` (the last three trimmed, CR LF removed from the bank part), or -1 when "11" or
  // "→" is missing (the record is then left as it was).
  static int SplitScannedTitle(const std::string& text, __FPTITLE& title);

 private:
  // None: no attempt is open. Unknown: the disk cannot tell yet. Unreadable: the record does not
  // read, so nothing can be told. Held: the number the record holds is not provably this
  // request's. The last three leave the record open and set the error text to the reason.
  enum class Settled { None, Stored, NotIssued, Unknown, Unreadable, Held };
  // Settles the open attempt of a serial, if any (the caller holds the issuing turn), by the proof
  // IssueAttempt.h states. A record that does not read is settled through its ask line in the
  // journal; the request to store comes from `request` and `diskRequest` (a re-send, or the job
  // still queued in yun_file). Never by a search among the disk's invoices for one that looks alike.
  Settled SettleOpenAttempt(const std::string& serial, bool log, const std::string* request = nullptr,
                            const std::string* diskRequest = nullptr);
  // The request of `serial` queued in yun_file, and its disk request: false when there is none that
  // reads and converts.
  bool QueuedRequest(const std::string& serial, std::string& request, std::string& diskRequest);
  // What the disk and the records say of an attempt (ResolveAttempt), asked with the disk's unit held;
  // Unknown without a disk manager.
  AttemptState AskDisk(const IssueAttempt& attempt, std::string& answer, std::string& why);
  // What follows from the disk's account of an attempt when it is not Held: its invoice stored, or
  // its record closed, or nothing yet (error text set).
  Settled Conclude(const IssueAttempt& attempt, AttemptState state, const std::string& answer,
                   const std::string& why, bool log);
  // Settles the open attempts of every serial but `serial` before anything else is issued: false
  // (error text set) while one of them cannot be told yet. A record that does not read, or whose
  // number is not provably its own, blocks its own serial only: it can never be credited with an
  // invoice, and later issues are recorded with later numbers.
  bool SettleOtherAttempts(const std::string& serial, bool log);
  // Ledger line, row and result file of what the disk issued, and the attempt closed once all
  // three are safe: 0; 4 with the error text set while something is missing (the attempt stays
  // open, so a re-send, the retry worker or the next start completes it without a second issue).
  // `late`: credited after other calls may have been stored (its ledger line is marked so).
  int StoreIssued(const std::string& serial, const std::string& request, const std::string& diskRequest,
                  const std::string& answer, bool log, bool late = false);
  // StoreIssued's work for one ledger record; each part only when it is not there yet.
  int KeepIssued(const IssuedRecord& record);
  // For an open attempt whose serial the ledger or t_invoice knows as issued: what is missing is
  // stored and the attempt closed (1); 0 when neither knows it; -1 when it could not be done.
  int CompleteRecorded(const std::string& serial);
  // Before a request is issued while the ledger has lines that do not read: such a line vouches for
  // nothing, neither the serial nor the number it seems to show. The invoices it may hold are the
  // numbers between the good lines around it (up to the disk's current number after the last one);
  // each is tied to its serial through the other records (ledger, rows, the journal of asked
  // numbers, result files, the program's own ties) and, where those cannot tell, the merchant's list
  // of checked invoices (a line of it that contradicts them is refused). One tied to this request: it
  // is recorded and nothing is issued (0). One that nothing ties holds only a request the disk's
  // account of it does not rule out (4, shown in the window with the line that releases it) until
  // the merchant names its owner; a span too wide to read through holds each request that reaches it
  // until the merchant's line "-,-,serial". Nothing when the request may be issued.
  std::optional<int> SettleDamagedLedger(const std::string& serial, const std::string& request,
                                         const std::string& diskRequest, CSKPMgr* mgr);
  // Rows missing from the database are rebuilt from the ledger, and rows missing from the ledger
  // are added to it. Only the lines and rows missing are read; `stop` ends it between batches.
  static void RebuildFromLedger(AppContext& ctx, const std::atomic<bool>* stop = nullptr);

  // The job file is done with: deleted, or left to the caller.
  void Consume(const NamedFile& job);
  std::string DelfileWords(const std::string& tag) const;

  // The serial of this object's last issue call and how it ended (callproof::EndCall: "" when the
  // call was not placed on the disk's clock).
  std::pair<std::string, std::string> live_;
  // Records in the program's own ties that fpdm + fphm is `serial`'s before its ledger line is
  // written out of turn (a damaged line is never bounded by such a line). False when the tie cannot
  // be written, or the program tied the number to another owner before.
  bool Tied(const std::string& fpdm, const std::string& fphm, const std::string& serial);
  // Stores the invoice that the records tie to this request at a damaged ledger line (`where`
  // names the line): 0, or 4 while it cannot be stored.
  int StoreFromDamagedLine(const std::string& serial, const std::string& request, const std::string& diskRequest,
                           const std::string& where, const std::string& code, const std::string& fphm,
                           const __FPINFO& info, const std::string& fpcx);

  AppContext& ctx_;
  int mode_;
  std::string error_;
  // The disk's message when IssueInvoice answered 4 for a passing fault of the disk ("没有USB设备",
  // "税控设备时钟异常"); "" for any other 4 (held, waiting, not recorded: error_ says why).
  std::string passingFault_;
  NamedFileCheck jobCheck_;
  bool callerRemoves_ = false;
  NamedFile consumed_;
};
