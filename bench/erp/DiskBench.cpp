// bench_disk: what a clean invoice costs on a slow disk. The staged Tollvane runs as the demo runs
// it (StagedProgram.h) on the disk stand-in set to take 1 s for every call, as a real disk does;
// one ERP client issues invoices one after another with filekp. Measured per invoice: the time
// from the request to the reply, and the disk calls the program made for it, read from the
// stand-in's journal (the calls of the program's process between the request and the reply).
//
// Ends with "ratio disk_reply VALUE" (the target of 2.2 s over the median reply time) and
// "ratio disk_calls VALUE" (the target of 2 calls over the calls per invoice): 1.0 or more meets
// the target.
//
//   bench_disk [--invoices N] [--delay MS]      (defaults 8 and 1000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "Gbk.h"
#include "StagedProgram.h"

namespace {

using benchprog::Clock;

constexpr double kReplyTargetMs = 2200;
constexpr double kCallsTarget = 2;

}  // namespace

int main(int argc, char** argv) {
  int invoices = 8;
  int delayMs = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--invoices") == 0 && i + 1 < argc) invoices = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--delay") == 0 && i + 1 < argc) delayMs = std::max(0, std::atoi(argv[++i]));
  }
  try {
    benchprog::StagedProgram program(0);
    benchprog::Jobs jobs(program.Root() / "erpjobs", "BDISK");
    const fs::path state = program.DiskStateFile();
    const fs::path journal = skpsim::JournalPathFor(state);
    {
      skpsim::DiskState s;
      if (!s.Load(state)) throw std::runtime_error("cannot read the disk state");
      s.delayMs = delayMs;
      if (!s.Save(state)) throw std::runtime_error("cannot write the disk state");
    }
    std::printf("filekp one after another, the disk stand-in at %d ms per call\n", delayMs);
    std::vector<double> replyMs;
    std::vector<double> calls;
    std::map<std::string, int> byId;
    // The first invoice is issued and not counted: what the program does once after its start is
    // no cost of an invoice.
    for (int i = 0; i <= invoices; ++i) {
      program.WaitQuiet();
      const std::size_t before = skpsim::ReadJournal(journal).size();
      const std::string request = plat::Utf8ToGbk(jobs.Next()) + "\r\n";
      const auto t0 = Clock::now();
      std::string reply;
      for (int attempt = 0; attempt < 1000; ++attempt) {
        reply = benchprog::Exchange(program.ErpPort(), request);
        if (reply != plat::Utf8ToGbk("ERR:(-1)服务正忙")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (reply != benchprog::kIssuedReply)
        throw std::runtime_error("invoice " + std::to_string(i + 1) + " not issued: " + reply);
      const auto records = skpsim::ReadJournal(journal);
      int mine = 0;
      for (std::size_t r = before; r < records.size(); ++r) {
        if (records[r].pid != program.Pid()) continue;
        ++mine;
        if (i > 0) ++byId[records[r].id];
      }
      std::printf("invoice %d: %.0f ms, %d disk calls\n", i + 1, ms, mine);
      std::fflush(stdout);
      if (i == 0) continue;
      replyMs.push_back(ms);
      calls.push_back(mine);
    }
    bench::PrintSpread("request to reply", bench::SpreadOf(replyMs), "ms");
    bench::PrintSpread("disk calls per clean invoice", bench::SpreadOf(calls), "  ");
    std::printf("calls by request:");
    for (const auto& [id, n] : byId) std::printf(" %s %.2f", id.c_str(), static_cast<double>(n) / invoices);
    std::printf("\n");
    double meanCalls = 0;
    for (double c : calls) meanCalls += c;
    meanCalls /= static_cast<double>(calls.size());
    std::printf("target: reply <= %.0f ms, %.0f disk calls per invoice\n", kReplyTargetMs, kCallsTarget);
    bench::PrintRatio("disk_reply", kReplyTargetMs, bench::Median(replyMs));
    bench::PrintRatio("disk_calls", kCallsTarget, meanCalls);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_disk: %s\n", e.what());
    return 1;
  }
  return 0;
}
