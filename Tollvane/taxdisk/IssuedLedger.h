#pragma once
// The ledger of issued invoices: one line per invoice the disk issued for a request, appended and
// synced before the request's attempt record is closed, and never rewritten. It lives in the data
// folder beside the attempt records, apart from the database, so that a database that is lost,
// replaced by its template or corrupted does not take the memory of what was issued with it: the
// serial-number check asks the ledger, and the rows that are missing are rebuilt from it.
//
// A line holds the serial number, invoice type, code, number, issue date, the time it was written,
// the disk number and the text of the invoice's result file (which carries the disk's answer and
// both requests, enough to rebuild the row and the result file), closed by a checksum of the line.
// A line whose checksum does not match (the torn end of a write that a crash cut off, or a line
// damaged on the disk) is skipped and logged; the next append starts on a fresh line, so such a line
// never hides the ones before or after it. What can still be read of it is kept at hand
// (DamagedLines): the issuer must not take a serial such a line may hold as never issued.
//
// The ledger is not loaded: an index of where each line lies, with a 64-bit key of its serial and
// of its invoice number, is kept in memory and in a file beside the ledger ("issued.ledger.idx"), so
// a start reads only the index and the lines written since it was saved. The index file is a cache:
// it is checked record by record and against the ledger, and what does not fit is read again from
// the ledger itself. A look-up reads the line it points to and compares the texts.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AppContext;

struct IssuedRecord {
  std::string serial;   // FPQQLSH
  std::string fplxdm;   // invoice type of the disk's answer
  std::string fpdm;     // invoice code
  std::string fphm;     // invoice number
  std::string kprq;     // issue date and time of the disk's answer
  std::string time;     // "yyyy-mm-dd hh:mm:ss" when the line was written
  std::string skpNo;    // disk number the invoice was issued on
  std::string content;  // the result file's text (without CR LF)
  // Written after lines of later numbers (an invoice credited by settling, a row brought in from the
  // database): such a line says nothing about where the lines around it lie in number order. Only
  // the issuer's own call, stored right after it returned, writes a line in its turn.
  bool late = false;
};

// A ledger line that does not read, and what can still be made out of the records it held (a line
// whose line end was lost may hold two). Numbers come from the line itself and, when it gives none,
// from the good lines around it (the numbers between them of the same invoice code).
struct DamagedLine {
  long long offset = 0;
  std::size_t length = 0;
  std::string text;                  // the line as it reads (its first MB)
  std::vector<std::string> serials;  // serial numbers readable in it where a record starts
  struct Number {
    std::string fplxdm, fpdm, fphm;
    bool fromLine = false;  // read from the line itself, not guessed from its neighbours
    std::string serial;     // the serial read with it, when read from the line
  };
  std::vector<Number> numbers;
  // The nearest good lines before and after it that were written in their turn (`present` false:
  // none). They bound the numbers the line may hold, and name the line for the merchant; the line's
  // own text vouches for nothing.
  struct Neighbour {
    bool present = false;
    std::string serial, fplxdm, fpdm, fphm;
  };
  Neighbour before, after;
};

class IssuedLedger {
 public:
  enum class Found { No, Yes, Unreadable };

  // The ledger file (in the data folder).
  static std::string Path(const AppContext& ctx);

  // Appends the record and syncs it (and the folder when the file is new): 0 once it is on disk,
  // -1 when it is not (nothing of it stays in the file then).
  static int Append(const AppContext& ctx, const IssuedRecord& record);

  // The first record of a serial number. Unreadable when the ledger exists but cannot be read:
  // nobody can then say that the serial was not issued.
  static Found FindBySerial(const AppContext& ctx, const std::string& serial, IssuedRecord* out = nullptr);
  // The first record of an invoice code and number.
  static Found FindByNumber(const AppContext& ctx, const std::string& fpdm, const std::string& fphm,
                            IssuedRecord* out = nullptr);

  // Every line that does not read, in the order written; false when the ledger cannot be read.
  // A good line counts as its neighbour only when it was written in its turn: not marked late, not
  // `late` by the caller's other records (a line of an earlier version carries no mark), and, after
  // it, of a higher number than the one before.
  static bool DamagedLines(const AppContext& ctx, std::vector<DamagedLine>& out,
                           const std::function<bool(const IssuedRecord&)>& late = nullptr);
  // The records whose serial is not in `serials`, in the order written, read one at a time (the
  // ledger is never held whole); false when the ledger cannot be read.
  static bool ForEachNotIn(const AppContext& ctx, const std::vector<std::string>& serials,
                           const std::function<void(const IssuedRecord&)>& each);
  // The serials of `serials` that no readable line holds (told by their keys, without reading the
  // lines); false when the ledger cannot be read.
  static bool NotIn(const AppContext& ctx, const std::vector<std::string>& serials, std::vector<std::string>& out);

  // Reads every line the index holds as good again and checks it: its checksum, and that it still
  // holds the serial and invoice number the index has for it. A start trusts the index file and
  // reads no old line, so a line damaged on the disk since would otherwise be seen only when a
  // look-up happens upon it; a line that fails joins the damaged lines (in the index file too, saved
  // once at the end). The lines are read in turns (the lock is held only to take a turn's entries
  // and to mark what failed, never while reading); `next` is asked between turns and ends the pass
  // when it says false. False when the ledger could not be read through.
  struct CheckFigures {
    std::size_t read = 0;     // lines read again
    std::size_t found = 0;    // of them, lines that failed
    std::size_t damaged = 0;  // damaged lines of the ledger after the pass
    bool whole = false;       // every good line was read
  };
  static bool CheckWhole(const AppContext& ctx, const std::function<bool()>& next, CheckFigures* figures = nullptr);

  // One line of the ledger (without its line end), and its reading: false for a line that is torn
  // or otherwise damaged.
  static std::string FormatLine(const IssuedRecord& record);
  static bool ParseLine(const std::string& line, IssuedRecord& out);
};
