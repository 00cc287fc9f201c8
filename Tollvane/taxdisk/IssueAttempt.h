#pragma once
// The durable record of an issue attempt: one small file per request in the data folder's
// "attempt" folder, written and synced before the disk is asked to issue, and removed only once
// the invoice's row and result file are stored (or the disk is known not to have issued it).
//
// An open record means: the disk may have issued this request, and nobody knows yet. Before
// anything is sent to the disk again for that request, the record is resolved by asking the disk
// itself: the record holds the invoice code and number the disk was about to give, so the
// current-number query and the invoice query by number tell whether that invoice exists. This is
// the only memory of issued requests besides t_invoice, and it holds open attempts only.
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
  // Writes the record and syncs file and folder: 0, or -1 (then the disk must not be asked).
  int Save(const AppContext& ctx) const;
  // Loads the record of a serial: false when there is none (or it does not read).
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
  Issued,     // the invoice exists; `answer` holds what the disk reported of it
  Unknown,    // the disk could not be asked: keep the record, send nothing
};

// Asks the disk (current-number query, then the invoice query by the recorded number). The caller
// holds the disk's unit. On Issued, `answer` is an FPKJ-shaped answer made from the disk's invoice
// query (fplxdm, fpdm, fphm, kprq, hjje, skm, jym, returncode "0").
AttemptState ResolveAttempt(CSKPMgr& mgr, const IssueAttempt& attempt, std::string& answer);
