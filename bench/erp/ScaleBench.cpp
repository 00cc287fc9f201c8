// bench_scale: whether the staged Tollvane's cost per invoice stays flat as invoices pile up (on its
// disk, in its database, its ledger and its folders). The program runs as the demo runs it (run
// log on, push channel on, Quellon and Wendle started; see StagedProgram.h) on a disk stand-in
// that has issued nothing yet; one ERP client issues invoices one after another with filekp. The
// program's CPU time (all its threads, from /proc) is taken over the first W invoices and over W
// invoices after the first A.
//
// The two are measured side by side, not minutes apart: this machine's own speed drifts more over
// the minutes the first A invoices take than the figure moves. One program issues its first A
// invoices; then a second one starts, from nothing, and the two take turns, a slice of W/R
// invoices each, R times, the order alternating, each slice once both programs and their
// companions have finished with the invoices before: the second program's slices are its first W
// invoices, the first one's its W after A.
//
// Ends with "ratio scale VALUE": CPU per invoice over the first W / CPU per invoice after A (1.0:
// flat; below 1: each invoice costs more the more were issued before).
//
//   bench_scale [--window W] [--after A] [--rounds R]      (defaults 200, 5000 and 5)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "BenchStats.h"
#include "Gbk.h"
#include "StagedProgram.h"

namespace {

using benchprog::Clock;

struct Window {
  double cpuMs = 0;   // per invoice
  double wallMs = 0;  // per invoice
};

// Issues `count` invoices one after another; the CPU and wall time they took.
Window Issue(benchprog::StagedProgram& program, benchprog::Jobs& jobs, int count) {
  const pid_t pid = program.Pid();
  const double cpu0 = benchprog::CpuSeconds(pid);
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string request = plat::Utf8ToGbk(jobs.Next()) + "\r\n";
    std::string reply;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      reply = benchprog::Exchange(program.ErpPort(), request);
      if (reply != plat::Utf8ToGbk("ERR:(-1)服务正忙")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (reply != benchprog::kIssuedReply)
      throw std::runtime_error("invoice " + std::to_string(i + 1) + " not issued: " + reply);
  }
  Window w;
  w.cpuMs = (benchprog::CpuSeconds(pid) - cpu0) * 1000 / count;
  w.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / count;
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  int window = 200;
  int after = 5000;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) window = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--after") == 0 && i + 1 < argc) after = std::max(0, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
  }
  try {
    rounds = std::min(rounds, window);
    benchprog::StagedProgram program(0);
    benchprog::Jobs jobs(program.Root() / "erpjobs", "BSCALE");
    std::printf("filekp one after another: CPU of Tollvane per invoice over the first %d and after %d invoices\n",
                window, after);
    int issued = 0;
    while (issued < after) {
      const int step = std::min(1000, after - issued);
      const Window w = Issue(program, jobs, step);
      issued += step;
      std::printf("up to %d: CPU %.2f ms per invoice, wall %.2f ms per invoice\n", issued, w.cpuMs, w.wallMs);
      std::fflush(stdout);
    }
    benchprog::StagedProgram fresh(0);
    benchprog::Jobs freshJobs(fresh.Root() / "erpjobs", "BFRESH");
    Window first, late;
    for (int r = 0; r < rounds; ++r) {
      const int slice = window / rounds + (r < window % rounds ? 1 : 0);
      for (int k = 0; k < 2; ++k) {
        const bool early = (k == 0) == (r % 2 == 0);
        fresh.WaitQuiet();
        program.WaitQuiet();
        const Window w = early ? Issue(fresh, freshJobs, slice) : Issue(program, jobs, slice);
        Window& sum = early ? first : late;
        sum.cpuMs += w.cpuMs * slice;
        sum.wallMs += w.wallMs * slice;
      }
    }
    std::printf("invoices 1-%d: CPU %.2f ms per invoice, wall %.2f ms per invoice\n", window, first.cpuMs / window,
                first.wallMs / window);
    std::printf("invoices %d-%d: CPU %.2f ms per invoice, wall %.2f ms per invoice\n", after + 1, after + window,
                late.cpuMs / window, late.wallMs / window);
    bench::PrintRatio("scale", first.cpuMs, late.cpuMs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_scale: %s\n", e.what());
    return 1;
  }
  return 0;
}
