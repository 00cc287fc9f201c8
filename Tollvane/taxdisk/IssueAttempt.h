#pragma once
// The durable record of an issue attempt: one small file per request in the data folder's
// "attempt" folder, written and synced before the disk is asked to issue, and removed only once
// the invoice's row and result file are stored (or the disk is known not to have issued it).
//
// An open record means: the disk may have issued this request, and nobody knows yet. Before
// anything is sent to the disk again for that request, and before any other request is issued,
// the record is resolved by asking the disk itself: the record holds the invoice code and number
// the disk was about to give, so the current-number query and the invoice query by number tell
// whether that invoice exists, and what the disk reports of it tells whether it is this request's.
// Because no other request is issued while a record can still be resolved, the number a record
// holds can have gone to no other request of this program.
#include <string>
#include <vector>

struct AppContext;
class CSKPMgr;

struct IssueAttempt {
  std::string serial;   // FPQQLSH, or a generated name for a raw request without one
  std::string kind;     // "issue" (an invoice request) or "raw" (a raw disk request)
  std::string fplxdm;   // invoice type asked for
  std::string fpdm;     // the code and number the disk said it would issue next
  std::string fphm;
  std::string time;     // "yyyy-mm-dd hh:mm:ss" when the record was written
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
// number may have gone to another request. The invoice is this attempt's only when no other serial
// is recorded with it and what the disk reports of it (buyer, amounts, kind, remark, time) agrees
// with the request.
AttemptState ResolveAttempt(AppContext& ctx, CSKPMgr& mgr, const IssueAttempt& attempt, std::string& answer,
                            std::string& why, std::string* fpcxAnswer = nullptr);

// For an attempt whose recorded number is not provably its own, or whose record does not read (then
// the caller fills `attempt` from the re-sent request, with fpdm and fphm empty): looks through the
// disk's invoices below its current number, those no serial of this program holds, for the one
// this request got. Issued (`answer` as with ResolveAttempt) when exactly one of them matches the
// request, an amount compared; NotIssued when the recorded number bounds the search and every
// number from it up belongs to another serial or disagrees with the request; Held (`why` says what
// stands in the way) otherwise; Unknown when the disk or the records could not be asked.
AttemptState SearchAttempt(AppContext& ctx, CSKPMgr& mgr, const IssueAttempt& attempt, std::string& answer,
                           std::string& why);

// The serial, other than `serial`, that this program has recorded for the invoice fpdm + fphm:
// a t_invoice row or another open attempt. False when that cannot be told (no database); true
// with `owner` empty when nobody else holds the number.
// `byAttempt`, when given, tells whether the owner is only another open attempt (a number it was
// about to be given, which proves nothing about whose the invoice is).
bool RecordedOwner(AppContext& ctx, const std::string& serial, const std::string& fpdm, const std::string& fphm,
                   std::string& owner, bool* byAttempt = nullptr);
