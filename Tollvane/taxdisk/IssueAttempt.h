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
//  - The call's own clean answer names its invoice ("won" line). Any other answer: the invoice is the
//    attempt's only when the disk's issue time lies certainly inside the call, by the disk's clock
//    read right after it (CallProof.h states that rule); the recorded number, or a later one when
//    other software took the recorded number right before the call. Anything less is held.
//  - Without its end line (the program died inside the call or before the clock was read after
//    it), with an end line of an earlier form (measured by a carried clock), or without the disk's
//    clock, nothing can tell: held.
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
// and synced right before the call ("ask"), one when the call returned ("won" with the invoice its
// clean answer named; "span" with the call's window on the disk's clock, read after a call that
// gave no clean answer; "ret" and "end" in the earlier forms, measured by a carried clock, which
// prove nothing), and one per invoice of the raw road ("got": a raw request has no serial of this
// program, and its invoice must never be offered to a request).
// The journal opens with a "new" line written with its first line: it vouches for the absence of an
// ask line only for records written after it began (a journal lost and begun again knows nothing of
// the records before it).
struct AskedLine {
  std::string what;    // "ask", "won", "span" (or "ret", "end"), "got", or "new" (the journal's first line)
  std::string serial;  // the attempt's serial (a raw request's generated name); "-" on "new"
  std::string kind;    // "issue" or "raw"
  std::string fplxdm, fpdm, fphm;
  std::string clock;   // ask: the carried disk clock when the call went out (for a person; it proves
                       // nothing); span: the call's window (callproof::WindowText, "" without the
                       // disk's clock); won, ret: the carried clock at the return; got: the invoice's
                       // kprq; new: the clock of the line it was begun with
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
  // The line that ended the call `ask` (a line of this journal) went out for, "span", "won", "ret" or "end"
  // (nullptr: the program did not live through the call, or the line was lost).
  const AskedLine* EndOf(const AskedLine* ask) const;
};
Journal Read(const AppContext& ctx);
// Appends the "won" line of a call whose clean answer named its invoice (fpdm, fphm); `clock` is the
// carried clock at the return, for a person. A line that cannot be written is logged. Faulted calls
// are ended by callproof::EndCall.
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
// Where the call was faulted, the invoice credited may be a number after the recorded one
// (CallProof.h); `answer` and `fpcxAnswer` then name it.
AttemptState ResolveAttempt(AppContext& ctx, CSKPMgr& mgr, const IssueAttempt& attempt, std::string& answer,
                            std::string& why, std::string* fpcxAnswer = nullptr);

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
