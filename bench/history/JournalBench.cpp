// bench_journal: whether a long journal of asked numbers (data/attempt/asked.journal) makes the
// staged Tollvane slower to answer after a start or to settle a request held for the merchant. Two
// installations, each with one held request (its call died while the disk issued: an attempt record
// and its ask line without an end line, the disk's invoice at the recorded number): one with a fresh
// journal, one with N asks (ask and end lines, written straight in the journal's own format, as an
// earlier version that never began it again left it). The long one's first start begins the journal
// again (timed once); then R starts of each, taking turns, each timed from the program's exec to the
// reply of its first filekp request, and the held request's settling (the merchant's list touched so
// that it is asked about again, timed from the re-send to its reply). Ends with
// "ratio journal_first_reply VALUE" and "ratio journal_settle_held VALUE" (fresh / long: 1.0 is
// flat, the target is at least 0.8, that is within 1.25x).
//
//   bench_journal [--asks N] [--runs R]      (defaults 300000 and 7)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AppContext.h"
#include "BenchStats.h"
#include "Base64.h"
#include "Gbk.h"
#include "IssueAttempt.h"
#include "StagedProgram.h"

namespace {

using benchprog::Clock;
namespace fs = std::filesystem;

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

std::string Stamp(std::time_t at, const char* format) {
  std::tm tm{};
  localtime_r(&at, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string Exchange(benchprog::StagedProgram& program, const std::string& request) {
  std::string reply;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    reply = benchprog::Exchange(program.ErpPort(), plat::Utf8ToGbk(request) + "\r\n");
    if (reply != plat::Utf8ToGbk("ERR:(-1)服务正忙")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return plat::GbkToUtf8(reply);
}

// The held request of an installation: its job file, attempt record, ask line (no end line) and
// the disk's invoice at the recorded number, issued a second after the ask.
struct Held {
  std::string job;  // the filekp request that re-sends it
};

Held MakeHeld(benchprog::StagedProgram& program, long long asks) {
  AppContext ctx;
  ctx.m_dataPath = (program.Root() / "data").string() + "/";
  const std::string folder = IssueAttempt::Folder(ctx);
  fs::create_directories(folder);
  // The disk's next number becomes the held one's, and the disk gives it.
  skpsim::DiskState disk;
  if (!disk.Load(program.DiskStateFile())) throw std::runtime_error("cannot read the disk state");
  auto& stock = disk.stock["026"];
  char number[32];
  std::snprintf(number, sizeof number, "%0*lld", stock.width, stock.next);
  const std::time_t now = std::time(nullptr);
  const std::string clock = Stamp(now, "%Y%m%d%H%M%S");
  std::string request = benchprog::ReadAll(ERP_BENCH_REQUEST);
  const auto swap = [&](const std::string& tag, const std::string& value) {
    const std::size_t from = request.find("<" + tag + ">");
    const std::size_t to = request.find("</" + tag + ">");
    if (from != std::string::npos && to != std::string::npos)
      request.replace(from + tag.size() + 2, to - from - tag.size() - 2, value);
  };
  swap("FPQQLSH", "BHELD");
  skpsim::IssuedInvoice invoice;
  invoice.fplxdm = "026";
  invoice.fpdm = stock.code;
  invoice.fphm = number;
  invoice.kplx = "0";
  invoice.kprq = Stamp(now + 1, "%Y%m%d%H%M%S");
  invoice.bz = "BHELD";
  ++stock.next;
  disk.issued.push_back(invoice);
  if (!disk.Save(program.DiskStateFile())) throw std::runtime_error("cannot write the disk state");

  IssueAttempt record{"BHELD", "issue", "026", stock.code, number, Stamp(now, "%Y-%m-%d %H:%M:%S"), clock, request,
                      "<fplxdm>026</fplxdm>"};
  if (record.Save(ctx) != 0) throw std::runtime_error("cannot write the attempt record");
  // The journal: its first line, N asks of earlier numbers (each with its end line), the held one's ask.
  std::ofstream out(folder + "asked.journal", std::ios::binary | std::ios::trunc);
  const std::string time = Stamp(now - 86400, "%Y-%m-%d %H:%M:%S");
  const std::string early = Stamp(now - 86400, "%Y%m%d%H%M%S");
  out << asked::FormatLine({"new", "-", "", "", "", "", early, time});
  for (long long i = 0; i < asks; ++i) {
    char old[32];
    std::snprintf(old, sizeof old, "%08lld", 50000000 + i);
    const std::string serial = "BOLD" + std::to_string(i);
    out << asked::FormatLine({"ask", serial, "issue", "026", stock.code, old, early, time})
        << asked::FormatLine({"end", serial, "issue", "026", stock.code, old, early, time});
  }
  out << asked::FormatLine({"ask", "BHELD", "issue", "026", stock.code, number, clock, time});
  out.close();
  const fs::path job = program.Root() / "erpjobs" / "BHELD.txt";
  fs::create_directories(job.parent_path());
  std::ofstream(job, std::ios::binary) << "<data>" << Base64Encode(request) << "</data>\r\n";
  return {"<?xml version=\"1.0\" encoding=\"GBK\"?><business><id>filekp</id><filename>" + job.string() +
          "</filename></business>"};
}

struct Figures {
  std::vector<double> firstReply;  // exec to the first reply, s
  std::vector<double> settle;      // the held request's re-send to its reply, s
};

void TimedStart(benchprog::StagedProgram& program, benchprog::Jobs& jobs, const Held& held, Figures& f) {
  const auto t0 = Clock::now();
  program.Start(false);
  const std::string reply = Exchange(program, jobs.Next());
  const auto answered = Clock::now();
  if (plat::Utf8ToGbk(reply) != benchprog::kIssuedReply) throw std::runtime_error("first request not issued: " + reply);
  f.firstReply.push_back(Seconds(t0, answered));
  program.WaitQuiet();
  // The merchant's list changes (a comment line): the held request is asked about again.
  std::ofstream(program.Root() / "data" / "ledger.checked", std::ios::app) << "# " << f.settle.size() << "\n";
  const auto s = Clock::now();
  const std::string again = Exchange(program, held.job);
  f.settle.push_back(Seconds(s, Clock::now()));
  if (again.find("人工核对") == std::string::npos) throw std::runtime_error("the held request was not held: " + again);
  program.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  long long asks = 300000;
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--asks") == 0 && i + 1 < argc) asks = std::max(1LL, std::atoll(argv[++i]));
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  try {
    benchprog::StagedProgram fresh(0, false);
    benchprog::Jobs freshJobs(fresh.Root() / "erpjobs", "BFRESH");
    fresh.Start(false);
    fresh.Stop();
    const Held freshHeld = MakeHeld(fresh, 0);
    benchprog::StagedProgram program(0, false);
    benchprog::Jobs jobs(program.Root() / "erpjobs", "BLONG");
    program.Start(false);
    program.Stop();
    const Held held = MakeHeld(program, asks);
    const fs::path journal = program.Root() / "data" / "attempt" / "asked.journal";
    std::printf("journal of %lld asks: %.1f MB\n", asks, fs::file_size(journal) / 1e6);
    Figures first;
    TimedStart(program, jobs, held, first);
    std::printf("first start (the journal begun again): exec to first reply %.3f s; journal now %.1f KB\n",
                first.firstReply[0], fs::file_size(journal) / 1e3);

    Figures none, full;
    for (int r = 0; r < runs; ++r)
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == (r % 2 == 0)) TimedStart(fresh, freshJobs, freshHeld, none);
        else TimedStart(program, jobs, held, full);
      }
    bench::PrintSpread("fresh journal: exec to first reply", bench::SpreadOf(none.firstReply), "s ");
    bench::PrintSpread("long journal: exec to first reply", bench::SpreadOf(full.firstReply), "s ");
    bench::PrintSpread("fresh journal: settling the held request", bench::SpreadOf(none.settle), "s ");
    bench::PrintSpread("long journal: settling the held request", bench::SpreadOf(full.settle), "s ");
    std::printf("first reply with %lld asks / fresh: %.3f (target at most 1.25)\n", asks,
                bench::Median(full.firstReply) / bench::Median(none.firstReply));
    std::printf("settling with %lld asks / fresh: %.3f (target at most 1.25)\n", asks,
                bench::Median(full.settle) / bench::Median(none.settle));
    bench::PrintRatio("journal_first_reply", bench::Median(none.firstReply), bench::Median(full.firstReply));
    bench::PrintRatio("journal_settle_held", bench::Median(none.settle), bench::Median(full.settle));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_journal: %s\n", e.what());
    return 1;
  }
  return 0;
}
