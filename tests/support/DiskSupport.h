#pragma once
// The simulated tax-control disk of a test, driven through its state file: faults it is given,
// changes to its state and the calls its journal recorded. For the targets that link skpsim_state.
#include <filesystem>
#include <string>
#include <utility>

#include "SkpState.h"

namespace tvtest {

// How a call that issues and then answers a fault keeps the disk: the disk dates the invoice
// kIssueLeadMs into the call and answers kIssueTailMs later. The program credits such an invoice
// only when the disk's clock, read after the call, dates it certainly inside the call: more than
// the clock's whole second (and the reading's own round trip) after the call went out and before it
// returned, so a call of a few milliseconds, or one dated at its very start, proves nothing. 3 s on
// each side leave a second to spare whatever the clock's phase.
inline constexpr int kIssueLeadMs = 3000;
inline constexpr int kIssueTailMs = 3000;

// A fault for the calls `id` of the disk, `count` times; the rest as the disk's defaults. One that
// issues ("issue_then_fail") dates its invoice inside a long call (kIssueLeadMs, kIssueTailMs).
inline skpsim::Fault DiskFault(const std::string& id, const std::string& kind, const std::string& returnmsg = {},
                               int count = 1) {
  skpsim::Fault f;
  f.ids = {id};
  f.kind = kind;
  f.returnmsg = returnmsg;
  f.count = count;
  if (kind == "issue_then_fail") {
    f.leadMs = kIssueLeadMs;
    f.delayMs = kIssueTailMs;
  }
  return f;
}

// Changes the disk's state (under its lock, as the disk does); false when it does not load or save.
template <class F>
bool EditDiskState(const std::filesystem::path& stateFile, F&& edit) {
  skpsim::DiskState s;
  if (!s.Load(stateFile)) return false;
  std::forward<F>(edit)(s);
  return s.Save(stateFile);
}

// The merchant's other software issues `count` invoices after the disk's last one, of other amounts
// (1.06 in all) and with the remark "outside".
inline void IssueOutside(skpsim::DiskState& s, int count) {
  auto& stock = s.stock["026"];
  for (int i = 0; i < count; ++i) {
    skpsim::IssuedInvoice other = s.issued.back();
    other.bz = "outside";
    other.hjje = "1.00";
    other.hjse = "0.06";
    other.jshj = "1.06";
    std::string number = std::to_string(stock.next++);
    if (number.size() < static_cast<std::size_t>(stock.width)) number.insert(0, stock.width - number.size(), '0');
    other.fphm = number;
    s.issued.push_back(other);
  }
}

inline bool AddDiskFault(const std::filesystem::path& stateFile, const skpsim::Fault& fault) {
  return EditDiskState(stateFile, [&](skpsim::DiskState& s) { s.faults.push_back(fault); });
}

// How many calls `id` the disk's journal recorded.
inline int DiskCalls(const std::filesystem::path& journal, const std::string& id) {
  int n = 0;
  for (const auto& r : skpsim::ReadJournal(journal)) n += r.id == id ? 1 : 0;
  return n;
}

}  // namespace tvtest
