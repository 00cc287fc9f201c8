#pragma once
// What the ERP port makes the day log hold, bounded whatever peers send.
//
// Each request costs the log its entries: its "输入：" entry, what its dispatch writes, and its
// "输出：" entry. Of the requests that do no work, the log takes whole entries up to a byte budget
// a period (64 KB a minute by default); past it their entries are not written but counted, and once
// the period is over one summary line says how many connections, from which addresses (the eight
// with most), of which ids (the eight with most), and how many bytes were left out. The same holds
// for the port's one-line refusals of a connection (a request that never ended, too long, no GBK).
//
// A request is judged whole when its dispatch begins: while the period's budget has room for its
// "输入：" entry, every entry of it is written and charged; otherwise its entries are held in
// memory. Once the request proves to do work (MarkLogWork: an issue begins, a job file is read, a
// document reached the cloud), what it held is written and everything after it goes straight to
// the log, uncharged: the first entries of an incident and every request that does work always
// stand in the log. A request that ends without work while held is counted in the summary.
//
// So the port's entries add at most the budget, one request's entries past it (the request that
// was judged whole last) and one summary line a period; the program's own work is written apart
// from that, at the pace of the disk and the cloud.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

class ErpLogBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // The entries of one request, from its read to its reply.
  struct Request {
    uint32_t peer = 0;    // the client's IPv4 address (network order)
    std::string id;       // the request's id, cut short: the summary names it
    std::string entries;  // entries not written yet, as the file takes them ("输入：" first)
    // Held entries beyond this are only counted: a dispatch that writes much holds little.
    static constexpr std::size_t kHeldMax = 64 * 1024;
    std::size_t over = 0;     // bytes of entries counted beyond kHeldMax
    std::size_t charged = 0;  // bytes written and charged to the period
    long long period = 0;     // the period charged
    enum class State { Pending, Whole, Held, Done } state = State::Pending;
    bool worked = false;
  };

  ErpLogBudget(std::size_t bytesPerPeriod, std::chrono::milliseconds period);
  ErpLogBudget(const ErpLogBudget&) = delete;
  ErpLogBudget& operator=(const ErpLogBudget&) = delete;
  // Takes effect with the next period.
  void SetLimits(std::size_t bytesPerPeriod, std::chrono::milliseconds period);

  // The request's "输入：" entry, held until its dispatch begins.
  void Hold(Request& r, std::string entry);
  // The request's dispatch begins: whole (its held entries written) or held.
  void Begin(Request& r);
  // An entry of the request (on the dispatching thread, through a LogTap): true when held or
  // counted, false when the caller writes it.
  bool Take(Request& r, std::string_view entry);
  // The request does work: what it held is written, and nothing more of it is held or charged.
  void Work(Request& r);
  // The request is over: held entries of a request without work are counted for the summary. A
  // request that never began is judged here as Begin would. Once Done, nothing changes.
  void End(Request& r);

  // A one-line entry about one connection, `kind` naming it in the summary in place of an id.
  void Line(uint32_t peer, std::string_view kind, std::string_view message, std::string_view title = {});

  // The summary of a period that is over (called often; the service's acceptor calls it).
  void Tick();
  // The summary of what was left out so far, now (the service stops).
  void Flush();

  struct Totals {
    long long left = 0;        // connections whose entries were left out
    long long leftBytes = 0;   // bytes left out
    long long summaries = 0;   // summary lines written
  };
  Totals GetTotals() const;

 private:
  void RollLocked(Clock::time_point now);
  void SummariseLocked(Clock::time_point now);
  void CountLocked(uint32_t peer, std::string_view id, std::size_t bytes);
  bool FitsLocked(std::size_t bytes) const { return used_ + bytes <= budget_; }

  mutable std::mutex mutex_;
  std::size_t budget_;
  std::chrono::milliseconds length_;
  std::size_t nextBudget_;
  std::chrono::milliseconds nextLength_;
  Clock::time_point start_;
  long long period_ = 1;
  std::size_t used_ = 0;
  // Left out in this period.
  long long left_ = 0;
  long long leftBytes_ = 0;
  std::map<uint32_t, long long> peers_;
  std::map<std::string, long long> ids_;
  long long otherPeers_ = 0;  // connections of addresses beyond the kept ones
  long long otherIds_ = 0;
  Totals totals_;
};
