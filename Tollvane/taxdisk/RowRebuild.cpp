// The rows' rebuild. It keeps one rule: every invoice the ledger of issued invoices holds has its
// t_invoice row, and every row of an issued invoice has its ledger line, without ever holding the
// whole history: only the serials are compared, and only the lines and rows missing are read. It
// runs beside the window after a start; requests meanwhile are answered by the ledger.
//
// Rows and ledger lines are added only in the issuing turn: an issuer writes its ledger line and
// then its row inside its turn, so a line read here may belong to an issue still storing its row,
// and the rebuild and the issuer must never both add one. Waiting for the turn, the rebuild adds
// the row only when the issuer did not.
#include "BrMakeDZFPSKP.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "AppContext.h"
#include "BrLocalData.h"
#include "IssueShared.h"
#include "IssuedLedger.h"
#include "LogFile.h"

using namespace issueshared;

namespace {

// The issuing turn, taken by the rebuild: waits while an issue holds it, unless the rebuild is
// stopped meanwhile (a window closing must not wait for a disk call). Owns the turn when true.
class RebuildTurn {
 public:
  explicit RebuildTurn(const std::function<bool()>& stopped) {
    while (!(held_ = IssueMutex().try_lock()) && !stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~RebuildTurn() {
    if (held_) IssueMutex().unlock();
  }
  RebuildTurn(const RebuildTurn&) = delete;
  RebuildTurn& operator=(const RebuildTurn&) = delete;
  bool Held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace

void BrMakeDZFPSKP::RebuildFromLedger(AppContext& ctx, const std::atomic<bool>* stop) {
  const std::function<bool()> stopped = [&] { return stop && stop->load(); };
  BrLocalData local(ctx);
  std::vector<std::string> serials;
  if (local.Serials(serials) != 0) {
    WriteLog("发票记录无法读取，未能按开具台账核对");
    return;
  }
  // Only the serials are compared; the lines of missing rows are read one by one and stored in
  // batches, each a transaction of its own, so the requests that come meanwhile get their turn.
  int rebuilt = 0;
  int failed = 0;
  std::vector<__INVOICE> batch;
  auto flush = [&] {
    if (batch.empty() || stopped()) return;
    const RebuildTurn turn(stopped);
    if (!turn.Held()) return;
    const int added = local.AddMissing(batch);
    if (added < 0) failed += static_cast<int>(batch.size());
    else rebuilt += added;
    batch.clear();
  };
  const bool read = IssuedLedger::ForEachNotIn(ctx, serials, [&](const IssuedRecord& r) {
    if (stopped()) return;
    batch.push_back(RowOf(r));
    if (batch.size() >= 200) flush();
  });
  flush();
  if (!read) WriteLog("开具台账无法读取，未能核对发票记录");
  if (rebuilt > 0) WriteLog("按开具台账补存发票记录:" + std::to_string(rebuilt) + "条");
  if (failed > 0) WriteLog("按开具台账补存发票记录失败:" + std::to_string(failed) + "条");
  std::vector<DamagedLine> damaged;
  if (IssuedLedger::DamagedLines(ctx, damaged) && !damaged.empty())
    WriteLog("开具台账中有" + std::to_string(damaged.size()) +
             "行无法读取，其发票记录无法补存；新的开具先向税控盘核对这些行的发票");
  if (!read || stopped()) return;
  // Rows of invoices from before the ledger existed go into it, so that it knows every one.
  std::vector<std::string> unknown;
  if (!IssuedLedger::NotIn(ctx, serials, unknown)) return;
  int added = 0;
  for (const std::string& serial : unknown) {
    if (stopped()) break;
    __INVOICE row;
    if (local.ReadRow(serial, row) != 0 || row.FPDM.empty() || row.FPHM.empty() || row.DATA.empty()) continue;
    // An issuer that met the same row (a re-sent serial) adds its line in its turn: only one of
    // the two adds it.
    const RebuildTurn turn(stopped);
    if (!turn.Held()) break;
    if (IssuedLedger::FindBySerial(ctx, serial, nullptr) == IssuedLedger::Found::Yes) continue;
    if (IssuedLedger::Append(ctx, RecordOf(row.FPQQLSH, row.DATA, row.SKP_NO)) == 0) ++added;
  }
  if (added > 0) WriteLog("发票记录补入开具台账:" + std::to_string(added) + "条");
}

namespace {
struct Rebuild {
  std::mutex mutex;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  // The window stops it before the context goes (StopRebuild); this only keeps a forgotten one
  // from ending the process at its exit.
  ~Rebuild() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};
Rebuild& TheRebuild() {
  static Rebuild rebuild;
  return rebuild;
}
}  // namespace

void BrMakeDZFPSKP::StartRebuild(AppContext& ctx) {
  Rebuild& r = TheRebuild();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.running) return;
  if (r.thread.joinable()) r.thread.join();
  r.stop = false;
  r.running = true;
  r.thread = std::thread([&ctx, &r] {
    // The start's own work (login, service, the first requests, which the ledger answers) comes
    // first; the rows follow a moment later. (Not a lower priority: this thread holds the
    // database's and the ledger's locks for short spells, and must not be kept from letting go.)
    for (int i = 0; i < 20 && !r.stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      RebuildFromLedger(ctx, &r.stop);
    } catch (...) {
      WriteLog("按开具台账核对发票记录异常");
    }
    r.running = false;
  });
}

void BrMakeDZFPSKP::StopRebuild() {
  Rebuild& r = TheRebuild();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.stop = true;
  if (r.thread.joinable()) r.thread.join();
}

