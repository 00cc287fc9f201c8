#pragma once
// State and journal of the simulated tax-control disk (libKorrand_SKPC.so, entry OperateDisk).
//
// Tests and the demo script the disk by writing its state file and read back what it did from its
// journal. Both are found like this, on every call of OperateDisk:
//   state file: $KORRAND_SKPC_STATE, else "skp_state.json" beside the library; a missing file is
//               created with DiskState::Default() on the first call.
//   journal:    $KORRAND_SKPC_JOURNAL, else JournalPathFor(state file), i.e. "skp_state.journal".
//   lock:       "<state file>.lock" (flock), held for the whole call; DiskState::Save/Load take it too.
//
// State file format (JSON, UTF-8; every key optional, missing keys take the defaults in brackets):
// {
//   "taxpayer":  {"nsrsbh": "...", "nsrmc": "...", "skpbh": "..."},      identity of the disk
//   "passwords": {"skpkl": "88888888", "keypwd": "12345678"},              disk and certificate password
//   "lock": {"after": 6, "wrong_skpkl": 0, "wrong_keypwd": 0, "locked": false},
//            the disk locks after `after` wrong disk passwords in a row; a right one resets the count;
//            wrong certificate passwords are only counted. A locked disk refuses every request until
//            the state says "locked": false again.
//   "present": true,          false: every request answers "没有USB设备"
//   "check_identity": true,   nsrsbh / skpbh elements of a request must match "taxpayer"
//   "success_code": "0",      returncode of a successful answer ("0" or "00000000")
//   "delay_ms": 0,            every call sleeps this long (inside the disk, holding it busy)
//   "clock": {"offset_seconds": 0, "fixed": "", "fault": false, "shown": true},
//            the disk's clock: "fixed" ("yyyyMMddHHmmss") or local time + offset; "fault": true makes
//            FPKJ answer "税控设备时钟异常"; "shown": false leaves dqsz out of the SKPXXCX answer (a
//            disk whose information query gives no clock).
//   "stock": {"026": {"code": "050003521100", "next": 1, "last": 500, "width": 8,
//                      "limit": 9999999.99, "unuploaded": 0, "unuploaded_voided": 0}, ...},
//            invoice types on the disk: invoice code, next number to issue, last number of the roll,
//            digits of a number, single-invoice limit of hjje, invoices (and voided invoices) not yet
//            uploaded to the tax bureau. FPKJ adds one to "unuploaded"; FPSC takes from "unuploaded"
//            first, then from "unuploaded_voided". A type missing here answers
//            "选取税控设备发票类型时异常".
//   "issued_file": {"name": "skp_state.issued-<hex>", "bytes": 0},
//            the invoices issued live beside the state file, in an append-only file of one JSON
//            object per line, so that a call costs the same however many invoices the disk issued:
//              {"add": {"fplxdm","fpdm","fphm","kplx","kprq","hjje","hjse","jshj","ghdwsbh","ghdwmc",
//                       "xhdwsbh","bz","yfpdm","yfphm","skm","jym","uploaded": false,
//                       "lines": [{"spmc","spsl","dj","je","sl","se"}]}}   one more invoice
//              {"uploaded": [index, ...], "value": true}                   flags of earlier ones
//            Only its first "bytes" bytes count: a tail beyond them (a call that died before the state
//            file was replaced) is cut off by the next write. Save writes the list anew under a new
//            name, so a process that kept the old list in memory reads the new one.
//   "issued": [ {...as "add" above...}, ... ]
//            read when there is no "issued_file" (a state written by hand); never written.
//   "faults": [ {"ids": ["FPKJ"], "count": 1, "kind": "refuse", "returncode": "1",
//                "returnmsg": "...", "answer": "", "delay_ms": 0, "skip": 0}, ... ],
//            scripted faults, looked at in order; the first whose "ids" holds the request id (an empty
//            list or "*" matches every id) is used and its count lowered by one (count -1: forever;
//            an entry whose count reaches 0 is removed). Kinds:
//              "refuse"          answer returncode/returnmsg without doing anything
//              "issue_then_fail" FPKJ only: issue the invoice (numbers advance, it is recorded) but
//                                answer returncode/returnmsg ("税控设备写发票明细时异常" by default)
//              "garbage"         an answer of 1023 bytes that is no XML (an exception text and junk)
//              "raw"             "answer" as the whole answer text (cut to 1023 GBK bytes)
//              "delay"           only sleep delay_ms, then answer normally
//              "crash"           kill the calling process (SIGKILL) at the point "at": "before"
//                                (nothing done, nothing journalled) or "after_issue" (FPKJ only:
//                                the invoice is issued, recorded in the state and the journal,
//                                and the process dies before the answer reaches it; the entry is
//                                used up only when an invoice was issued). The journal record of
//                                such a call has fault "crash".
//              "exit"            the library calls exit(1) in the calling process, from the
//                                caller's thread, with nothing done (as a library that gives up)
//              "other"           the merchant's other software issues one invoice on the disk
//                                right "before" this call is served, or right "after" it (once its
//                                delay is slept), dated by the disk's clock then: the amounts of
//                                the last invoice issued (106.00 when none), remark "remark"
//                                ("outside" by default). The call itself goes on, and the search
//                                goes on to later entries (another fault may hit the same call).
//            delay_ms of any entry is slept before its answer; lead_ms (issue_then_fail, crash
//            after_issue) before the disk acts, so that the invoice is dated that far into the call. "skip": n lets the first n matching
//            calls through untouched (each lowers it by one; the search goes on to later entries),
//            so that a fault can hit, say, the second number query and not the first.
//            An "issue_then_fail" with returncode "0" is a success answer without the invoice's
//            elements (fpdm, fphm, ...) for an invoice that was issued; a "refuse" with returncode
//            "0" is the same answer for an invoice that was not.
//   "stats": {"calls": 0, "max_concurrent": 0}
//            written by the disk: calls answered, and the largest number of calls it saw running at
//            the same time inside one process (callers must serialise: 1 is right).
// }
//
// Journal: one JSON object per line, per call: seq, time ("yyyy-MM-dd hh:mm:ss.zzz"), pid, tid, id,
// active (calls running in this process when this one entered, itself included), max_active,
// request and answer (UTF-8; undecodable bytes as \xNN; the texts of skpkl and keypwd replaced by
// "***"), answer_bytes (GBK length), returncode, returnmsg, skpkl_ok / keypwd_ok (whether the
// passwords were right; absent when not checked), fault (kind of the scripted fault used, or "").
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace skpsim {

// returncodes of the disk's own refusals (scripted faults bring their own).
inline constexpr const char* kCodeBadRequest = "-1";     // format, encoding, unknown id, state file
inline constexpr const char* kCodeRefused = "1";         // business refusals (stock, limit, not found)
inline constexpr const char* kCodeNoDevice = "9001";     // 没有USB设备
inline constexpr const char* kCodeWrongPassword = "9002";
inline constexpr const char* kCodeLocked = "9003";
inline constexpr const char* kCodeWrongCertPassword = "9004";
inline constexpr const char* kCodeIdentity = "9005";
inline constexpr const char* kCodeNoType = "9006";       // 选取税控设备发票类型时异常
inline constexpr const char* kCodeClock = "9007";        // 税控设备时钟异常

struct InvoiceLine {
  std::string spmc, spsl, dj, je, sl, se;
};

struct IssuedInvoice {
  std::string fplxdm, fpdm, fphm, kplx, kprq, hjje, hjse, jshj;
  std::string ghdwsbh, ghdwmc, xhdwsbh, bz, yfpdm, yfphm, skm, jym;
  bool uploaded = false;
  std::vector<InvoiceLine> lines;
};

struct InvoiceStock {
  std::string code;
  long long next = 1;
  long long last = 500;
  int width = 8;
  double limit = 9999999.99;
  long long unuploaded = 0;
  long long unuploadedVoided = 0;
};

struct Fault {
  std::vector<std::string> ids;  // empty or {"*"}: every request
  int count = 1;                 // -1: forever
  std::string kind = "refuse";   // refuse | issue_then_fail | garbage | raw | delay
  std::string returncode = "1";
  std::string returnmsg;
  std::string answer;            // kind "raw"
  int delayMs = 0;
  std::string at;                // kind "crash": "before" or "after_issue"
  int skip = 0;                  // matching calls let through before the fault takes effect
  int leadMs = 0;                // slept before the disk acts (the invoice is dated after it)
  std::string remark;            // kind "other": the remark of the other software's invoice
};

struct DiskState {
  std::string nsrsbh, nsrmc, skpbh;
  std::string skpkl, keypwd;
  int lockAfter = 6;
  int wrongSkpkl = 0;
  int wrongKeypwd = 0;
  bool locked = false;
  bool present = true;
  bool checkIdentity = true;
  std::string successCode = "0";
  int delayMs = 0;
  long long clockOffsetSeconds = 0;
  std::string clockFixed;  // "yyyyMMddHHmmss", empty: local time + offset
  bool clockFault = false;
  bool clockShown = true;
  std::map<std::string, InvoiceStock> stock;
  std::vector<IssuedInvoice> issued;
  // Every issued invoice below this index is flagged uploaded (never stored; 0 when unknown): who
  // looks for the first one that is not may start here. A caller may set flags, but one below it
  // it never clears (StateStore::Save looks at the flags from here on).
  size_t uploadedBelow = 0;
  std::vector<Fault> faults;
  long long calls = 0;
  int maxConcurrent = 0;

  // A disk with a demo identity, passwords "88888888" / "12345678" and the types 026, 028, 004, 007.
  static DiskState Default();

  // Both take the state's lock file. Save writes the issued list anew beside the state, then a
  // temporary file that it renames over the state (mode 0600: the files hold the passwords). Load
  // fails on a missing or malformed file or an issued list shorter than the state says.
  bool Save(const std::filesystem::path& file, std::string* error = nullptr) const;
  bool Load(const std::filesystem::path& file, std::string* error = nullptr);

  // The same without the lock, for a caller that holds it already.
  bool SaveUnlocked(const std::filesystem::path& file, std::string* error = nullptr) const;
  bool LoadUnlocked(const std::filesystem::path& file, std::string* error = nullptr);

  const IssuedInvoice* FindIssued(const std::string& fpdm, const std::string& fphm) const;
};

// The disk's own reading and writing of its state, call after call in one process: the issued
// list stays in memory and only what a call added or flagged is appended to the issued file, so a
// call costs the same with 20 or with 20,000 invoices issued. The list is read again (from where
// this process stopped, or whole when Save wrote it anew) when another process changed it. The
// caller holds the state's lock around Load, the changes and Save.
class StateStore {
 public:
  explicit StateStore(std::filesystem::path stateFile);
  const std::filesystem::path& File() const { return file_; }

  // The state as on disk; its issued list is lent to `state` until Save (or the next Load).
  bool Load(DiskState& state, std::string* error = nullptr);
  // Writes `state` as Load gave it and the caller changed it: invoices added at the end and
  // changed "uploaded" flags are appended; a list that became shorter, or one never written, is
  // written anew. The issued list goes back into the store.
  bool Save(DiskState& state, std::string* error = nullptr);

 private:
  std::filesystem::path file_;
  std::string name_;            // the issued file the cache follows ("": none yet)
  long long bytes_ = 0;         // of it, read into the cache
  std::vector<IssuedInvoice> issued_;
  std::vector<char> uploaded_;  // the flags from below_ on as lent out, to see what a call changed
  size_t lent_ = 0;             // invoices lent out by Load
  size_t below_ = 0;            // every invoice of issued_ below it is flagged uploaded
  bool loaded_ = false;
  void Forget();                // the next Load reads the list whole
};

struct JournalRecord {
  long long seq = 0;
  std::string time;
  long long pid = 0;
  long long tid = 0;
  std::string id;
  int active = 0;
  int maxActive = 0;
  std::string request, answer;
  long long answerBytes = 0;
  std::string returncode, returnmsg;
  std::optional<bool> skpklOk, keypwdOk;
  std::string fault;
};

std::filesystem::path JournalPathFor(const std::filesystem::path& stateFile);
std::filesystem::path LockPathFor(const std::filesystem::path& stateFile);

// Every record of a journal, in the order written; a missing journal gives none.
std::vector<JournalRecord> ReadJournal(const std::filesystem::path& journal);
// Appends one record as one line (the caller holds the state's lock).
bool AppendJournal(const std::filesystem::path& journal, const JournalRecord& record);

// Exclusive flock on a lock file for the life of the object (blocks until it is free).
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lockFile);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Helpers shared by the disk and its tests.
// Plain tag search: the text between the first "<name>" and the first "</name>" ("" when absent).
std::string TagValue(const std::string& text, const std::string& name);
bool HasTag(const std::string& text, const std::string& name);
// GBK to UTF-8 that never fails: bytes that do not decode are written as "\xNN".
std::string GbkToUtf8Lossy(const std::string& gbk);
// Longest prefix of a GBK text of at most maxBytes bytes that does not split a character.
std::string ClipGbk(const std::string& gbk, size_t maxBytes);

}  // namespace skpsim
