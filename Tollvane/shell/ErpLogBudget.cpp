/*
 * Meters the ERP port's day-log entries against a byte budget for each period and counts what is
 * left out, for one summary line per period. A request moves from Pending to Whole or Held in
 * Begin. Held entries are appended up to kHeldMax and only counted past it. Work writes what was
 * held and refunds what was charged, and End counts a request that ended held. Every public method
 * takes the one mutex, and each *Locked helper expects it held. RollLocked runs before any charge
 * so that bytes land in the current period.
 */
#include "ErpLogBudget.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "LogFile.h"

namespace {

// The addresses and ids the summary keeps apart (more are counted together), and how many it names.
constexpr std::size_t kKept = 64;
constexpr std::size_t kNamed = 8;

// `peer` is already in network order, so it goes straight into s_addr; a failed conversion shows
// as "?".
std::string Address(uint32_t peer) {
  in_addr a{};
  a.s_addr = peer;
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : "?";
}

// The id on one line: control characters shown as "?" (the caller cut it short).
std::string IdText(std::string_view id) {
  if (id.empty()) return "(无id)";
  std::string out(id);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// Sorts by count, highest first (equal counts in no set order), and names at most kNamed entries
// as "name(n个)" joined by "、". For example, {A:3, B:5} gives "B(5个)、A(3个)".
template <class Key, class Name>
std::string Most(const std::map<Key, long long>& counts, Name name) {
  std::vector<std::pair<long long, std::string>> list;
  for (const auto& [key, n] : counts) list.emplace_back(n, name(key));
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out;
  for (std::size_t i = 0; i < list.size() && i < kNamed; ++i) {
    if (i > 0) out += "、";
    out += list[i].second + "(" + std::to_string(list[i].first) + "个)";
  }
  return out;
}

}  // namespace

// The next limits start equal to the current ones, so a roll without SetLimits keeps them.
ErpLogBudget::ErpLogBudget(std::size_t bytesPerPeriod, std::chrono::milliseconds period)
    : budget_(bytesPerPeriod),
      length_(period),
      nextBudget_(bytesPerPeriod),
      nextLength_(period),
      start_(Clock::now()) {}

void ErpLogBudget::SetLimits(std::size_t bytesPerPeriod, std::chrono::milliseconds period) {
  std::lock_guard<std::mutex> lock(mutex_);
  nextBudget_ = bytesPerPeriod;
  nextLength_ = period;
}

void ErpLogBudget::Hold(Request& r, std::string entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a Pending request takes its entry; once Begin has judged it, a later Hold changes
  // nothing.
  if (r.state == Request::State::Pending) r.entries = std::move(entry);
}

void ErpLogBudget::Begin(Request& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  RollLocked(Clock::now());
  if (r.state != Request::State::Pending) return;
  // With a budget of 65536, used_ 65000 and a 600-byte entry, 65600 exceeds the budget and the
  // request is Held.
  if (FitsLocked(r.entries.size())) {
    WriteLogEntries(r.entries);
    used_ += r.entries.size();
    r.charged = r.entries.size();
    // Records the charged period, so a refund in Work is taken back only from that same period and
    // never from one whose used_ was reset.
    r.period = period_;
    std::string().swap(r.entries);
    r.state = Request::State::Whole;
  } else {
    r.state = Request::State::Held;
  }
}

bool ErpLogBudget::Take(Request& r, std::string_view entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (r.state) {
    case Request::State::Whole:
      // After Work, the caller writes the entry uncharged. Before it, the entry is charged only
      // while the period the request began in lasts.
      if (!r.worked) {
        RollLocked(Clock::now());
        if (r.period == period_) {
          used_ += entry.size();
          r.charged += entry.size();
        }
      }
      return false;
    case Request::State::Held:
      if (r.entries.size() + entry.size() <= Request::kHeldMax) r.entries.append(entry);
      else r.over += entry.size();
      return true;
    default:
      return false;
  }
}

void ErpLogBudget::Work(Request& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (r.state == Request::State::Done || r.worked) return;
  r.worked = true;
  // Work is not the port's to budget: what the request was charged goes back.
  if (r.state == Request::State::Whole && r.period == period_) used_ -= std::min(used_, r.charged);
  if (r.state == Request::State::Held) {
    WriteLogEntries(r.entries);
    if (r.over > 0)
      WriteLogEntries(FormatLogEntry("此前另有" + std::to_string(r.over) + "字节的本请求日志因过长未写入"));
    std::string().swap(r.entries);
  }
  r.state = Request::State::Whole;
}

void ErpLogBudget::End(Request& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (r.state == Request::State::Done) return;
  RollLocked(Clock::now());
  // A request that never began is written if it fits, but r.charged stays 0. Held ones, and
  // Pending ones that do not fit, are counted with their overflow bytes.
  if (r.state == Request::State::Pending && FitsLocked(r.entries.size())) {
    WriteLogEntries(r.entries);
    used_ += r.entries.size();
  } else if (r.state == Request::State::Pending || r.state == Request::State::Held) {
    CountLocked(r.peer, r.id, r.entries.size() + r.over);
  }
  std::string().swap(r.entries);
  r.state = Request::State::Done;
}

void ErpLogBudget::Line(uint32_t peer, std::string_view kind, std::string_view message, std::string_view title) {
  // The entry is formatted before the lock is taken, so formatting never holds the mutex.
  const std::string entry = FormatLogEntry(message, {}, title);
  std::lock_guard<std::mutex> lock(mutex_);
  RollLocked(Clock::now());
  if (FitsLocked(entry.size())) {
    WriteLogEntries(entry);
    used_ += entry.size();
  } else {
    CountLocked(peer, kind, entry.size());
  }
}

void ErpLogBudget::Tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  RollLocked(Clock::now());
}

void ErpLogBudget::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  SummariseLocked(Clock::now());
}

ErpLogBudget::Totals ErpLogBudget::GetTotals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totals_;
}

void ErpLogBudget::RollLocked(Clock::time_point now) {
  // A roll happens only on a call. A gap of several periods rolls once, and the new period starts
  // at that call, not at the old period's end.
  if (now - start_ < length_) return;
  SummariseLocked(now);
  start_ = now;
  ++period_;
  used_ = 0;
  budget_ = nextBudget_;
  length_ = nextLength_;
}

void ErpLogBudget::SummariseLocked(Clock::time_point now) {
  if (left_ == 0) return;
  // Flush uses the time since the period began, which may be part of a period.
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
  const long long addresses = static_cast<long long>(peers_.size());
  std::string text = "ERP端口日志超出限额(每" + std::to_string(length_.count() / 1000) + "秒" +
                     std::to_string(budget_) + "字节)：此前" + std::to_string(seconds) + "秒内另有" +
                     std::to_string(left_) + "个连接的日志未写入，共" + std::to_string(leftBytes_) + "字节；来自" +
                     Most(peers_, Address);
  // otherPeers_ counts connections of unkept addresses, not addresses, so the total is only a
  // lower bound ("至少").
  if (addresses > static_cast<long long>(kNamed) || otherPeers_ > 0)
    text += "等" + std::string(otherPeers_ > 0 ? "至少" : "") + std::to_string(addresses) + "个地址";
  text += "；id：" + Most(ids_, [](const std::string& id) { return id; });
  if (otherIds_ > 0) text += "等";
  WriteLogEntries(FormatLogEntry(text));
  ++totals_.summaries;
  left_ = leftBytes_ = otherPeers_ = otherIds_ = 0;
  peers_.clear();
  ids_.clear();
}

void ErpLogBudget::CountLocked(uint32_t peer, std::string_view id, std::size_t bytes) {
  ++left_;
  leftBytes_ += static_cast<long long>(bytes);
  ++totals_.left;
  totals_.leftBytes += static_cast<long long>(bytes);
  // A new address is kept only while fewer than kKept are. Once that limit is reached, every
  // connection of any unkept address goes to otherPeers_.
  if (peers_.count(peer) || peers_.size() < kKept) ++peers_[peer];
  else ++otherPeers_;
  const std::string name = IdText(id);
  if (ids_.count(name) || ids_.size() < kKept) ++ids_[name];
  else ++otherIds_;
}
