#pragma once
// Which invoice an issue call that returned without a clean answer issued, told by the disk's own
// clock read after the call. Every road that credits a faulted call with an invoice (the issue
// road's settling, the raw road, the journal's proof of a damaged ledger line) asks here.
//
// The rule. A call that was refused, answered garbage, raised, or said "issued" without naming the
// invoice may have issued all the same, and the merchant's other software issues on the same disk
// between this program's calls, also while the program waits for the disk or is down. An invoice
// is the call's only when the disk's issue time (kprq, a whole second) lies certainly inside the
// call itself:
//  - The steady clock marks the call: t0 just before it went out (its ask line synced), t1 when it
//    returned. Right after it returned, and only then, the disk's clock is read: the query went out
//    at t2 and answered at t3 with the whole second C (the disk read it somewhere in [t2, t3], its
//    true time in [C, C + 1)). A clean invoice pays no such call; a faulted one pays one.
//  - Placed back by the measured durations, the call began on the disk's clock no later than
//    C + 1 - (t2 - t0) and ended no earlier than C - (t3 - t1). An invoice dated K (true time in
//    [K, K + 1)) is the call's when K >= ceil(C + 1 - (t2 - t0)) and K + 1 <= floor(C - (t3 - t1)).
//    The seconds at either edge are held, never credited; so is every invoice of a call too short
//    to hold such a second (at a disk's speed, about a second a call, every faulted call is held).
//  - The window is written and synced in the journal line that ends the call ("span") before
//    anything is settled by it. A call the program died in before that line holds its request.
//  - A clock carried on from an earlier reading proves nothing (the disk's clock may have been set,
//    or may have drifted, since): the ask line's clock and the end lines of the earlier forms
//    ("ret", "end"), measured by it, hold. A reading that disagrees with the carried clock by more
//    than kClockDisagreementSeconds is logged.
//  - The disk serves one call at a time: among the recorded number and the numbers the disk gave
//    after it (up to kLaterNumbers of them, below its current number), the one invoice dated
//    certainly inside the call is the call's, also when other software took the recorded number
//    right before the call. Two inside prove nothing. A later one that may be inside (its second at
//    an edge) is named to the merchant beside the recorded number, and the request is released
//    only once that one is tied too.
//  - A time outside the call never proves that the request was not issued (the disk's clock may
//    have been set since); only the disk's counter, a later ask line or the merchant's line does.
#include <chrono>
#include <string>
#include <vector>

#include "BrLocalData.h"
#include "IssueAttempt.h"

struct AppContext;
class CSKPMgr;

namespace callproof {

// A reading further than this from the carried clock is logged (the carried clock proves nothing).
inline constexpr long long kClockDisagreementSeconds = 2;
// Numbers after the recorded one that a faulted call may have issued, looked at.
inline constexpr int kLaterNumbers = 3;

using Steady = std::chrono::steady_clock::time_point;

// A faulted call placed on the disk's clock, in whole seconds.
struct Window {
  long long beforeLast = 0;  // an invoice dated at or before it was issued before the call
  long long first = 0;       // one dated in [first, last] was issued inside the call (none: last < first)
  long long last = -1;
  long long afterFirst = 0;  // one dated at or after it was issued after the call
};
// The window of a call that went out at t0 and returned at t1, whose clock query went out at t2
// and answered the whole second `c` at t3.
Window WindowOf(long long c, Steady t0, Steady t1, Steady t2, Steady t3);
std::string WindowText(const Window& window);
bool ParseWindow(const std::string& text, Window& window);

// Ends this program's issue call for `attempt` (sent at t0, returned `answer` at t1) in the journal:
// a clean answer naming its invoice gives a "won" line; any other answer has the disk's clock read
// at once and gives a "span" line with the call's window (none when the disk gave no clock), synced
// before the caller settles anything. The reading is carried on from then. The window's text ("":
// none).
std::string EndCall(const AppContext& ctx, CSKPMgr& mgr, const IssueAttempt& attempt, const std::string& answer,
                    Steady t0, Steady t1);

// Where the disk's issue time of an invoice lies against the call that `end` (the journal line that
// ended it, nullptr: none) ended.
enum class CallPlace {
  Inside,   // certainly inside the call
  Before,   // not after the second the call began in
  After,    // not before the second the call ended in
  Short,    // the call was too short to tell
  Died,     // the call has no end line: the program died in it, or the line was lost
  Carried,  // ended by a line of an earlier form, measured by a carried clock
  NoClock,  // the disk gave no clock, or the invoice no time
};
CallPlace PlaceInCall(const AskedLine* end, const std::string& kprq);
// Why an invoice so placed is not credited, in the merchant's words: `number` and its issue time
// `issuedAt` begin it.
std::string NotInsideWords(CallPlace place, const AskedLine* end, const std::string& number, const std::string& issuedAt);

// A number after the recorded one that the call may have issued.
struct Later {
  std::string fphm;
  __FPINFO info;
  std::string fpcx;  // the disk's invoice query answer
  CallPlace place;   // Inside, or in doubt (an edge, a short call)
};
// The numbers after the attempt's recorded one, below the disk's current number (`code`,
// `current`), that its call `ask` (ended by `end`) may have issued: not dated certainly before or
// after it, nor asked for again after it. Empty unless the call was measured.
std::vector<Later> LaterNumbers(CSKPMgr& mgr, const IssueAttempt& attempt, const std::string& code,
                                const std::string& current, const asked::Journal& journal, const AskedLine& ask,
                                const AskedLine* end);

}  // namespace callproof
