// bench_history: whether a long history makes the staged Tollvane slower to answer after a start or
// bigger, and how it comes back after its database is lost. The program runs as the demo runs it
// (see StagedProgram.h). The history (ledger lines and t_invoice rows, about 3.6 KB each) is written
// straight into the data folder in the ledger's own format (tests/support/LedgerHistory.h), not
// issued.
//
// 1. Empty history and N invoices in the ledger and the database (after one start that read the
//    ledger once and saved its index): R starts of each, taking turns, each timed from the program's
//    exec to the reply of its first filekp request (and that request alone, from the moment the ERP
//    port answers); the program's resident memory after it, once it is quiet. Ends with
//    "ratio history_first_request VALUE" (empty / N: 1.0 is flat, the target is at least 0.8, that
//    is within 1.25x) and the memory difference (target at most 50 MB).
// 2. The database lost with that history: the first request's reply after the start (target 15 s),
//    the time until every row is back (target 10 minutes), and the window's answer times to a
//    message sent every 50 ms meanwhile (the window stays responsive).
//
//   bench_history [--invoices N] [--runs R]      (defaults 100000 and 7)
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchStats.h"
#include "Gbk.h"
#include "LedgerHistory.h"
#include "StagedProgram.h"
#include "WinMsg.h"

namespace {

using benchprog::Clock;
namespace fs = std::filesystem;

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Resident memory of a process in MB.
double RssMb(pid_t pid) {
  const std::string status = benchprog::ReadAll("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::atof(status.c_str() + at + 6) / 1024.0;
}

// One filekp request until its final reply (a busy service is asked again).
std::string Request(benchprog::StagedProgram& program, benchprog::Jobs& jobs) {
  const std::string request = plat::Utf8ToGbk(jobs.Next()) + "\r\n";
  std::string reply;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    reply = benchprog::Exchange(program.ErpPort(), request);
    if (reply != plat::Utf8ToGbk("ERR:(-1)服务正忙")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return reply;
}

struct StartFigures {
  std::vector<double> toAnswer;  // exec to the first reply, s
  std::vector<double> request;   // the first request alone, s
  std::vector<double> rss;       // MB after the first reply, once the program is quiet
};

void TimedStart(benchprog::StagedProgram& program, benchprog::Jobs& jobs, StartFigures& f) {
  const auto t0 = Clock::now();
  program.Start(false);
  const auto port = Clock::now();
  const std::string reply = Request(program, jobs);
  const auto answered = Clock::now();
  if (reply != benchprog::kIssuedReply) throw std::runtime_error("first request not issued: " + reply);
  f.toAnswer.push_back(Seconds(t0, answered));
  f.request.push_back(Seconds(port, answered));
  program.WaitQuiet();
  f.rss.push_back(RssMb(program.Pid()));
  program.Stop();
}

void Print(const char* label, const StartFigures& f) {
  bench::PrintSpread(std::string(label) + ": exec to first reply", bench::SpreadOf(f.toAnswer), "s ");
  bench::PrintSpread(std::string(label) + ": first request alone", bench::SpreadOf(f.request), "s ");
  bench::PrintSpread(std::string(label) + ": resident memory", bench::SpreadOf(f.rss), "MB");
}

}  // namespace

int main(int argc, char** argv) {
  long long invoices = 100000;
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--invoices") == 0 && i + 1 < argc) invoices = std::max(1LL, std::atoll(argv[++i]));
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  try {
    // Two installations: one without history, one with the long one. One start of each first makes
    // the folders and the database; the long history's first start after it was written reads the
    // ledger once and saves its index.
    benchprog::StagedProgram none(0, false);
    benchprog::Jobs noneJobs(none.Root() / "erpjobs", "BEMPTY");
    none.Start(false);
    none.Stop();
    benchprog::StagedProgram program(0, false);
    benchprog::Jobs jobs(program.Root() / "erpjobs", "BFULL");
    program.Start(false);
    program.Stop();
    history::Options o;
    o.prefix = "BHIST";
    o.count = invoices;
    o.firstNumber = 10000000;
    auto t0 = Clock::now();
    history::Write(program.Root() / "data", o);
    const fs::path data = program.Root() / "data";
    std::printf("history of %lld invoices written in %.1f s: ledger %.0f MB, database %.0f MB\n", invoices,
                Seconds(t0, Clock::now()), fs::file_size(data / "issued.ledger") / 1e6,
                fs::file_size(data / "data3.db") / 1e6);
    StartFigures first;
    TimedStart(program, jobs, first);
    std::printf("first start without the ledger's index: exec to first reply %.3f s\n", first.toAnswer[0]);

    // The two take turns, the order alternating: this machine's speed drifts more over a minute
    // than the figure moves.
    StartFigures empty;
    StartFigures full;
    for (int r = 0; r < runs; ++r) {
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == (r % 2 == 0)) TimedStart(none, noneJobs, empty);
        else TimedStart(program, jobs, full);
      }
    }
    Print("empty history", empty);
    Print("long history", full);
    const double emptyMedian = bench::Median(empty.toAnswer);
    const double fullMedian = bench::Median(full.toAnswer);
    std::printf("first reply with %lld invoices / empty: %.3f (target at most 1.25)\n", invoices,
                fullMedian / emptyMedian);
    std::printf("first request alone with %lld invoices / empty: %.3f\n", invoices,
                bench::Median(full.request) / bench::Median(empty.request));
    std::printf("memory with %lld invoices - empty: %+.1f MB (target at most 50)\n", invoices,
                bench::Median(full.rss) - bench::Median(empty.rss));

    // 2. The database lost.
    const long long rows = history::RowCount(data / "data3.db");
    fs::remove(data / "data3.db");
    // The program's windows are found in its own runtime folder.
    ::setenv("XDG_RUNTIME_DIR", (program.Root() / "run").c_str(), 1);
    t0 = Clock::now();
    program.Start(false);
    std::atomic<bool> stop{false};
    std::vector<double> windowMs;
    double slowestMs = 0;
    double slowestAt = 0;  // s after exec
    std::thread prober([&] {
      plat::HWND window = 0;
      while (!stop && window == 0) {
        window = plat::FindWindow("TfrmMain", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      while (!stop) {
        const auto s = Clock::now();
        intptr_t result = 0;
        if (plat::SendMessageTimeout(window, 0, 0, 0, 0, &result)) {
          windowMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
          if (windowMs.back() >= slowestMs) {
            slowestMs = windowMs.back();
            slowestAt = Seconds(t0, s);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const std::string reply = Request(program, jobs);
    const double firstReply = Seconds(t0, Clock::now());
    if (reply != benchprog::kIssuedReply) throw std::runtime_error("first request after the loss: " + reply);
    const auto limit = t0 + std::chrono::minutes(15);
    long long back = 0;
    while (Clock::now() < limit && (back = history::RowCount(data / "data3.db")) < rows + 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double rebuilt = Seconds(t0, Clock::now());
    stop = true;
    prober.join();
    program.Stop();
    std::printf("database lost: first reply %.3f s after exec (target 15 s); %lld of %lld rows back after %.1f s "
                "(target 600 s)\n", firstReply, back, rows + 1, rebuilt);
    bench::PrintSpread("window answer meanwhile", bench::SpreadOf(windowMs), "ms");
    std::printf("window answer meanwhile: 99th percentile %.1f ms over %zu messages; the slowest, %.1f ms, asked "
                "%.2f s after exec\n", bench::Percentile(windowMs, 0.99), windowMs.size(), slowestMs, slowestAt);
    bench::PrintRatio("history_first_request", emptyMedian, fullMedian);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_history: %s\n", e.what());
    return 1;
  }
  return 0;
}
