#pragma once
// The durable record of an issue attempt: one small file per request in the data folder's
// "attempt" folder, written and synced before the disk is asked to issue, and removed only once
// the invoice's row and result file are stored (or the disk is known not to have issued it).
//
// An open record means: the disk may have issued this request, and nobody knows yet. Before
// anything is sent to the disk again for that request, and before any other request is issued,
// the record is resolved by asking the disk itself and by this program's own records. An amount
// that matches is never taken as proof: amounts repeat all day, and the merchant's other software
// and the raw road issue on the same disk.
//
// The proof that the invoice at the recorded number is the attempt's:
//  - The number (code + number) is read from the disk, the record is written and synced, and an
//    "ask" line is appended to the journal of asked numbers and synced, all while the program holds
//    the disk, which it keeps through the issue call. So the disk can have given that number to no
//    other request of this program in between.
//  - The call is measured while the program holds the disk: the disk's clock when it went out (the
//    last reading of the disk's clock carried on by this computer's steady clock) and, once it
//    returned, that clock carried on by what the call took ("ret" line). An invoice whose issue
//    time (kprq, the disk's clock) lies inside that window is the attempt's. One issued in the
//    second the call returned, or later, cannot be told from one the merchant's other software
//    took right after the return, and one issued before the call from one it took before: held.
//  - Without a "ret" line (the program died inside the call, or an earlier form of the records) and
//    without the disk's clock, nothing can tell: held.
//  - The request is issued anew only on proof that the number is not its own: the disk still
//    offers the number (never consumed), or a later ask line of this program for the same number
//    (the disk still offered it after the attempt's call), or the merchant's line in the list of
//    checked invoices (ledger.checked: "code,number,serial", or "-" for none of this program's
//    requests). An issue time after the call, or a missing ask line, proves nothing: held, and
//    shown with the line the merchant may add.
//  - An invoice another serial or the raw road holds is never the attempt's.
// A record that does not read is resolved through its own ask line in the journal the same way;
// without one it is held. A journal line that does not read could be anybody's: what it may hold is
// held, never credited.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "CheckedList.h"

struct AppContext;
class CSKPMgr;

struct IssueAttempt {
  std::string serial;   // FPQQLSH, or a generated name for a raw request without one
  std::string kind;     // "issue" (an invoice request) or "raw" (a raw disk request)
  std::string fplxdm;   // invoice type asked for
  std::string fpdm;     // the code and number the disk said it would issue next
  std::string fphm;
  std::string time;     // "yyyy-mm-dd hh:mm:ss" when the record was written
  std::string clock;    // the disk's clock read for the attempt, "yyyyMMddHHmmss" ("" when it could not be read)
  std::string request;  // the incoming request (REQUEST_COMMON_FPKJ, or the raw request)
  std::string diskRequest;  // the disk issue request without its passwords
  // The folder of the records (made on demand).
  static std::string Folder(const AppContext& ctx);
  // Writes the record whole (temporary file, sync, rename) and syncs the folder: 0, or -1 (then the
  // disk must not be asked).
  int Save(const AppContext& ctx) const;
  enum class Read { None, Ok, Unreadable };
  // Reads the record of a serial. A record that exists but cannot be read, or is not whole, is
  // Unreadable: it still means the disk may have issued the serial.
  static Read ReadRecord(const AppContext& ctx, const std::string& serial, IssueAttempt& out);
  // True only for a record that reads whole.
  static bool Load(const AppContext& ctx, const std::string& serial, IssueAttempt& out);
  static bool Exists(const AppContext& ctx, const std::string& serial);
  // Removes the record (and syncs the folder).
  static void Clear(const AppContext& ctx, const std::string& serial);
  // Every open record's serial.
  static std::vector<std::string> OpenSerials(const AppContext& ctx);
};

// The journal of asked numbers, beside the records: one checksummed line per issue call, appended
// and synced right before the call ("ask"), one when the call returned ("ret", or "won" with the
// invoice its clean answer named: the program lived through it; "end" in the earlier form, whose
// clock was read after the call and bounds nothing), and one per invoice of the raw road ("got": a raw request has no serial of this
// program, and its invoice must never be offered to a request).
// The journal opens with a "new" line written with its first line: it vouches for the absence of an
// ask line only for records written after it began (a journal lost and begun again knows nothing of
// the records before it).
struct AskedLine {
  std::string what;    // "ask", "ret", "won" (or "end"), "got", or "new" (the journal's first line)
  std::string serial;  // the attempt's serial (a raw request's generated name); "-" on "new"
  std::string kind;    // "issue" or "raw"
  std::string fplxdm, fpdm, fphm;
  std::string clock;   // ask: the disk's clock when the call went out; ret: the same clock carried on by
                       // what the call took; got: the invoice's kprq; new: the clock of the line it was
                       // begun with
  std::string time{};  // the computer's time when the line was written, "yyyy-mm-dd hh:mm:ss"
};

namespace asked {
// Appends and syncs a line: 0 once it is on disk, -1 otherwise (the call must not go out then). Past
// a size the journal is begun again with only what can still matter (see RollIfLong).
int Append(const AppContext& ctx, const AskedLine& line);
// Begins the journal again when it is long, keeping every line that can still matter to an open
// attempt (the one it replaces is kept beside it under a name of its own): what the program reads
// of it does not grow with the history. A start calls it before it settles anything.
void RollIfLong(const AppContext& ctx);
// One line of the journal as it is written (with its line end).
std::string FormatLine(const AskedLine& line);
struct Journal {
  bool exists = false;    // a journal was ever written here
  bool readable = true;   // false: it exists but cannot be read
  int damaged = 0;        // lines that fail their check (they vouch for nothing)
  std::vector<AskedLine> lines;  // the good lines, in the order written
  // When the journal began (its "new" line: the computer's time, and the disk's clock); empty when
  // its first line does not read, so it vouches for no absence.
  std::string since, sinceClock;
  // The last ask line of the number, and the last of the serial at it (nullptr: none).
  const AskedLine* LastAsk(const std::string& fpdm, const std::string& fphm) const;
  const AskedLine* LastAskOf(const std::string& serial, const std::string& fpdm, const std::string& fphm) const;
  // The serial's last ask line at any number (nullptr: none).
  const AskedLine* LastAskOf(const std::string& serial) const;
  const AskedLine* Got(const std::string& fpdm, const std::string& fphm) const;
  // The line that ended the call `ask` (a line of this journal) went out for, "ret", "won" or "end"
  // (nullptr: the program did not live through the call, or the line was lost).
  const AskedLine* EndOf(const AskedLine* ask) const;
};
Journal Read(const AppContext& ctx);
// Appends the line that ends the attempt's call, which has returned: `clock` is the disk's clock at
// the return as the program carried it ("" without one). A clean answer naming its invoice (fpdm,
// fphm) gives a "won" line with that invoice, any other answer a "ret" line. A line that cannot be
// written is logged: the call then counts as one the program did not live through.
void EndCall(const AppContext& ctx, const IssueAttempt& attempt, const std::string& clock,
             const std::string& fpdm = {}, const std::string& fphm = {});
}  // namespace asked

// How an invoice is named wherever the merchant reads it: "发票代码:…,发票号码:…".
std::string InvoiceWords(const std::string& fpdm, const std::string& fphm);

// Where what the disk reports of an invoice (its invoice-query answer) disagrees with the attempt's
// request: "" when nothing it carries disagrees. Agreement proves nothing; disagreement does.
std::string AttemptDisagreement(const IssueAttempt& attempt, const std::string& fpcx);
// An FPKJ-shaped answer made from the disk's invoice query of an invoice credited to the attempt.
struct __FPINFO;
std::string AttemptIssuedAnswer(const IssueAttempt& attempt, const __FPINFO& info, const std::string& fpcx);

// The disk's clock as seconds ("yyyyMMddHHmmss", any separators ignored); false when it is no time.
bool ClockSeconds(const std::string& text, long long& seconds);
// Seconds back to "yyyyMMddHHmmss".
std::string ClockText(long long seconds);

// Where the disk's issue time of an invoice lies against an issue call as the program measured it.
enum class CallPlace {
  Inside,  // from the call's start up to, not into, the second in which it returned
  Before,  // before the call went out
  After,   // in the second the call returned or later: someone else may have taken it after
  Died,    // the call has no measured end (the program died inside it, or an earlier form)
  NoClock, // the call or the invoice has no disk clock
};
// `ask` is the call's ask line; its end is `ended` (the caller lived through it) or `end` (its line).
CallPlace PlaceInCall(const AskedLine& ask, const AskedLine* end, const std::string* ended, const std::string& kprq);

// What the disk says about an open attempt.
enum class AttemptState {
  NotIssued,  // the number was not given: the request may be sent again
  Issued,     // the invoice exists and is this request's; `answer` holds what the disk reported of it
  Unknown,    // the disk could not be asked: keep the record, send nothing
  Held,       // the recorded number went to something else, or the disk's account of it disagrees
              // with the request: this attempt cannot be credited with it, nor sent again
};

// Asks the disk (current-number query, then the invoice query by the recorded number). The caller
// holds the disk's unit. On Issued, `answer` is an FPKJ-shaped answer made from the disk's invoice
// query (fplxdm, fpdm, fphm, kprq, hjje, skm, jym, returncode "0"), and `fpcxAnswer` the invoice
// query's own answer. On Unknown and Held, `why` says what stands in the way.
//
// "The disk moved past the recorded number and that number exists" is no proof on its own: the
// invoice is this attempt's only by the rules above, and then only when what the disk reports of it
// (buyer, amounts, kind, remark) does not disagree with the request.
// `ended`, when given, is the disk's clock at the return of the attempt's call as the caller that
// lived through it carried it (else the journal's "ret" line tells it).
AttemptState ResolveAttempt(AppContext& ctx, CSKPMgr& mgr, const IssueAttempt& attempt, std::string& answer,
                            std::string& why, std::string* fpcxAnswer = nullptr, const std::string* ended = nullptr);

// The serial, other than `serial`, that this program has recorded for the invoice fpdm + fphm:
// a ledger line, a t_invoice row, the raw road's journal line or another open attempt. False when that cannot be told (no database); true
// with `owner` empty when nobody else holds the number.
// `byAttempt`, when given, tells whether the owner is only another open attempt (a number it was
// about to be given, which proves nothing about whose the invoice is).
// `journal`, when given, is the journal of asked numbers already read (a caller that asks about many
// numbers reads it once).
bool RecordedOwner(AppContext& ctx, const std::string& serial, const std::string& fpdm, const std::string& fphm,
                   std::string& owner, bool* byAttempt = nullptr, const asked::Journal* journal = nullptr);

// Why `serial` cannot own the invoice fpdm + fphm by this program's records: a good ledger line or a
// row gives the serial another invoice ("" when none does). A merchant's line naming such a serial
// is refused.
std::string OwnsAnother(AppContext& ctx, const std::string& serial, const std::string& fpdm, const std::string& fphm);
