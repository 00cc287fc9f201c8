#pragma once
// Who owns an invoice that the attempt records could not tie, in two files kept apart:
//
//  - The merchant's list of checked invoices (data/ledger.checked): a plain text file the merchant
//    writes by hand, one line "invoice code,invoice number,serial" ("-" in place of the serial: none
//    of this program's requests). The program never writes into it. Each line is read on its own:
//    UTF-8 or GBK (a file saved as UTF-16 with its byte-order mark is read too), fields parted by a
//    comma, a full-width comma or blanks. A line that does not read is refused, logged by its line
//    number and shown; it costs only itself.
//  - The program's own ties (data/attempt/ties.journal): the owners this program proved through
//    its own records, one checksummed line each, appended and synced (the folder too). A line that
//    fails its check vouches for nothing. Losing or re-encoding the merchant's file changes nothing
//    the program proved.
//
// The program's own tie of a number comes first; the merchant's line only speaks for numbers the
// program's records cannot tell, and one that contradicts what they prove is refused (RefuseLine).
//
// A merchant's line speaks only of an invoice that existed when the program first read it: the
// program keeps when it first saw each line, with the disk's current number of that invoice code
// then (data/attempt/lines.seen, its own record), and a line naming a number the disk had not
// issued yet is refused and shown (a typo of the next number would otherwise say "not its own" of
// the invoice the program is about to be given). A line not yet read against the disk (Sight) is
// not used yet.
//
// An earlier version kept its ties in the merchant's file, closed by "|" and a checksum anyone can
// compute: at the first start without a ties record they are copied into it once (Adopt); after
// that such a line is only the merchant's line before the "|", judged like any other.
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct AppContext;

namespace checked {

std::string Path(const AppContext& ctx);      // the merchant's list
std::string TiesPath(const AppContext& ctx);  // the program's own ties

struct MerchantLine {
  std::size_t number = 0;  // line number in the merchant's file, from 1
  std::string text;        // the line as read (UTF-8), for the log and the window
  std::string fpdm, fphm, serial;
};

// Limits of the merchant's file and of the program's record of its lines.
inline constexpr std::size_t kLongestLine = 4096;          // bytes of one line kept
inline constexpr std::size_t kLargestList = 4u << 20;      // bytes of the merchant's file read
inline constexpr std::size_t kLargestSeenRecord = 256u << 10;  // the sightings record is written anew past it

struct List {
  std::map<std::string, std::string> own;            // "fpdm,fphm" -> serial ("-": none)
  std::map<std::string, MerchantLine> merchant;      // "fpdm,fphm" -> the merchant's last line of it
  // Serials the merchant names in a line "-,-,serial": the disk's software shows no invoice of the
  // request (it releases a request held at a damaged ledger line too wide to tell).
  std::map<std::string, MerchantLine> released;
  // The invoices the program's ties or the merchant's lines give to `serial` ("fpdm,fphm" -> the
  // merchant's line, nullptr for the program's own tie).
  std::vector<std::pair<std::string, const MerchantLine*>> OwnedBy(const std::string& serial) const;
  // The owner of a number: the program's own tie, else the merchant's line (nullptr: nobody says).
  // `line` tells the merchant's line it came from (nullptr for the program's own tie).
  const std::string* Owner(const std::string& fpdm, const std::string& fphm,
                           const MerchantLine** line = nullptr) const;
};

// Reads both files. Merchant lines that do not read are logged (once) by their line number and
// shown among the refused lines.
List Read(const AppContext& ctx);

// Reads the merchant's lines against the disk when the file changed since the last time: each line
// not seen before is recorded with the time and the disk's current number of its invoice code.
// `current` gives that number ("" when the disk has no roll of the code); false when the disk could
// not be asked (the lines are read again next time, and are not used meanwhile).
void Sight(const AppContext& ctx, const std::function<bool(const std::string& code, std::string& current)>& current);

// At the first start without a ties record: the earlier version's ties in the merchant's file are
// copied into it, once (the record then exists, empty or not).
void Adopt(const AppContext& ctx);

// Records the program's own tie of a number to its owner: 0 once it is on disk.
int Tie(const AppContext& ctx, const std::string& fpdm, const std::string& fphm, const std::string& serial);

// A merchant's line that contradicts the program's proof: logged once, with what to do, and shown
// until the line is changed. True when it was not refused before (the window is to be told).
bool RefuseLine(const AppContext& ctx, const MerchantLine& line, const std::string& why);

// The merchant's lines refused now, one text each ("第n行“…”：why，what to do").
std::vector<std::string> Refused(const AppContext& ctx);

// Both files and the program's record of reading the merchant's as the file system knows them: a change of
// any asks held requests again.
std::string Stamp(const AppContext& ctx);

// What the merchant does to release a request, with the exact lines to add: held at an invoice
// (fpdm, fphm) "code,number,serial" when it is the request's, "code,number,-" when it is not; held
// where no invoice can be named (both empty) "code,number,serial" with the invoice the disk's
// software shows for the request, or "-,-,serial" when it shows none.
std::string ReleaseWords(const AppContext& ctx, const std::string& fpdm, const std::string& fphm,
                         const std::string& serial);

}  // namespace checked
