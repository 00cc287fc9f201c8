// bench_erp: latency of filekp over the ERP port of the staged Tollvane, run as the demo runs it
// (run log on, push channel on, Quellon and Wendle started; see StagedProgram.h), with 1 and with
// 8 concurrent clients, against its floor: the thinnest service that does the same work (ThinService,
// in this process, on loopback): it takes the connection, reads the request, dispatches it with the
// same request handling (run log on) and writes the reply, and it keeps the rule the program keeps,
// that a request which comes while another is dispatched is answered busy at once. The ratio thus
// measures what the program adds (the hand-over to the window's thread, the window, the service's
// logs, the companions), not what any loopback service with that rule costs.
//
// What the service and the rule cost is shown beside it, against callers of the request handling
// in this process that take turns on one dispatcher without refusals and without a socket: with 1
// caller that is what loopback (the connection, the reads and writes, the wake-ups) adds to a
// request; with 8 what the busy rule adds.
//
// Both work on a disk stand-in of the same fixed size: before each run its issued list is set back
// to --disk invoices, so no figure depends on how many invoices the runs before issued. A request's
// latency runs from its first attempt until the reply that issued it; a client answered "busy"
// tries again after 200 microseconds, and that time counts. Floor and program runs are interleaved
// (the order alternates) and repeated; each run gives its mean, p50 and p99 latency, and the figures
// are min / median / max over the runs. Each run starts once the program's companions have
// finished with the invoices of the runs before and the disk has written back what they wrote. For
// a service it also says how many busy replies a request got (p50 .. max) and its p99 wait counted
// in dispatches; for the program, the CPU it and its companions spent per issued invoice.
//
// Ends with "ratio erp1 VALUE" and "ratio erp8 VALUE": the floor's median / the program's median of
// the runs' mean latency at the same number of clients, and the program's p99 against the floor's.
// The mean, not the p50: with 8 clients on one dispatcher, who is served next moves the p50 and p99
// either way, while the mean is what the clients wait on the whole, refusals included. When the
// floor's own runs spread too wide (the middle half of its runs' means, upper quartile - lower
// quartile over the median, above --max-spread, 0.25) the machine was disturbed: no ratio is
// printed for that number of clients, and the benchmark says so. The middle half, not max - min:
// the ratio is taken between medians, which one disturbed run does not move, so one disturbed
// run alone does not void it either.
//
//   bench_erp [--requests N] [--runs R] [--disk D] [--max-spread S] [--clients 1|8]
//             (N requests per run, default 120; R runs of each kind, default 7; D invoices on the
//              disk, default 1000; --clients: only the runs with that many clients)
//
// Everything lives in temporary folders that are removed at the end. Each request issues a new
// invoice from its own job file, written before the clock starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppContext.h"
#include "Base64.h"
#include "BenchStats.h"
#include "ErpService.h"
#include "Gbk.h"
#include "InvoiceSchema.h"
#include "SKPMgr.h"
#include "SkpState.h"
#include "Socket.h"
#include "StagedProgram.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int gDiskInvoices = 1000;

struct Run {
  std::vector<double> latencyMs;  // of the requests answered with an issued invoice
  std::vector<double> busyEach;   // busy replies each of those requests got before it
  double seconds = 0;
  double cpuSeconds = 0;  // of the program and its companions during the run
  long long busy = 0;     // busy replies (the client tried again)
  long long failed = 0;   // any other reply
  std::string firstFailure;  // the first such reply
  double Rps() const { return seconds > 0 ? latencyMs.size() / seconds : 0; }
  void Add(const Run& part) {
    latencyMs.insert(latencyMs.end(), part.latencyMs.begin(), part.latencyMs.end());
    busyEach.insert(busyEach.end(), part.busyEach.begin(), part.busyEach.end());
    busy += part.busy;
    failed += part.failed;
    if (firstFailure.empty()) firstFailure = part.firstFailure;
  }
};

// The runs of one kind (floor or service, at one number of clients).
struct Series {
  explicit Series(std::string label) : name(std::move(label)) {}
  std::string name;
  std::vector<double> mean, p50, p99, rps;
  std::vector<double> p99Turns;  // the p99 latency in dispatches (p99 x throughput)
  std::vector<double> busyEach;  // of every request of every run
  double cpuSeconds = 0;
  long long issued = 0, busy = 0, failed = 0;
  std::string firstFailure;
  void Add(const Run& r) {
    if (firstFailure.empty()) firstFailure = r.firstFailure;
    busyEach.insert(busyEach.end(), r.busyEach.begin(), r.busyEach.end());
    cpuSeconds += r.cpuSeconds;
    p99Turns.push_back(bench::Percentile(r.latencyMs, 0.99) / 1000.0 * r.Rps());
    double sum = 0;
    for (double v : r.latencyMs) sum += v;
    mean.push_back(r.latencyMs.empty() ? 0 : sum / r.latencyMs.size());
    p50.push_back(bench::Percentile(r.latencyMs, 0.50));
    p99.push_back(bench::Percentile(r.latencyMs, 0.99));
    rps.push_back(r.Rps());
    issued += static_cast<long long>(r.latencyMs.size());
    busy += r.busy;
    failed += r.failed;
  }
};

// The request handling of the program in this process, over the disk stand-in library of the
// staged tree with a state file of its own: what the floors dispatch.
class FloorWorld {
 public:
  explicit FloorWorld(int diskInvoices) : disk_(diskInvoices) {
    std::string pattern = (fs::temp_directory_path() / "bench_erp_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    root_ = pattern;
    fs::create_directories(root_ / "tmp");
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);  // the day log and the run log
    state_ = root_ / "skp_state.json";
    setenv("KORRAND_SKPC_STATE", state_.c_str(), 1);
    ResetDisk();
    const skpsim::DiskState s = skpsim::DiskState::Default();

    const fs::path fp = root_ / "fp_file";
    ctx.m_appPath = (root_ / "app").string() + "/";
    ctx.m_skpLibPath = std::string(TV_STAGE_APP) + "/SKPLib/";
    ctx.m_dataPath = (root_ / "data").string() + "/";
    ctx.m_skFilePath = (fp / "sk_file").string() + "/";
    ctx.m_dzfpUploadPath = (fp / "dzfp_file" / "upload").string() + "/";
    ctx.m_uploadCloudPath = (fp / "dzfp_file" / "upload_cloud").string() + "/";
    ctx.m_genCloudPath = (fp / "dzfp_file" / "upload_cloud" / "gen").string() + "/";
    ctx.m_yunFilePath = (fp / "yun_file").string() + "/";
    for (const std::string* dir : {&ctx.m_appPath, &ctx.m_dataPath, &ctx.m_skFilePath, &ctx.m_dzfpUploadPath,
                                   &ctx.m_uploadCloudPath, &ctx.m_genCloudPath, &ctx.m_yunFilePath})
      fs::create_directories(*dir);
    ctx.m_timelog = true;
    ctx.m_nsrsbh = s.nsrsbh;
    ctx.m_nsrmc = s.nsrmc;
    ctx.m_keyno = s.skpbh;
    ctx.m_skp_kl = s.skpkl;
    ctx.m_skp_keypwd = s.keypwd;
    if (sqlite3_open((ctx.m_dataPath + "data3.db").c_str(), &ctx.m_db) != SQLITE_OK || CreateInvoiceSchema(ctx.m_db) != 0)
      throw std::runtime_error("cannot make data3.db");
    auto mgr = std::make_shared<CSKPMgr>(ctx.m_skpLibPath, ctx);
    if (!mgr->IsUsable()) throw std::runtime_error("the simulated disk library is missing in " + ctx.m_skpLibPath);
    ctx.SetSkpMgr(mgr);
  }
  ~FloorWorld() {
    ctx.SetSkpMgr(nullptr);
    if (ctx.m_db) sqlite3_close(ctx.m_db);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void ResetDisk() {
    if (!benchprog::DiskOfSize(disk_).Save(state_)) throw std::runtime_error("cannot write the disk state");
  }
  fs::path Root() const { return root_; }

  AppContext ctx;

 private:
  int disk_;
  fs::path root_;
  fs::path state_;
};

const std::string& kIssued = benchprog::kIssuedReply;

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The jobs of one run, dealt to the clients in turn.
std::vector<std::vector<std::string>> DealJobs(benchprog::Jobs& source, int clients, int n, bool wire) {
  std::vector<std::vector<std::string>> jobs(clients);
  for (int i = 0; i < n; ++i) {
    const std::string request = source.Next();
    jobs[i % clients].push_back(wire ? plat::Utf8ToGbk(request) + "\r\n" : request);
  }
  return jobs;
}

// One dispatch at a time, in the order the callers asked (a plain mutex lets one caller take it
// again and again while the others starve, which would flatter the floor's median).
class FifoTurns {
 public:
  void Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    const unsigned long long ticket = next_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  void Give() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  unsigned long long next_ = 0, serving_ = 0;
};

// The floor: the thinnest service that keeps the rule the program keeps, in this
// process, over loopback, with the request handling of FloorWorld. A connection that comes while a
// request is dispatched is read and answered busy at once by the accepting thread; the others wait
// in turn for the one dispatching thread, which reads the request, dispatches it and writes the
// reply. What it leaves out is what the program adds: the hand-over to the window's thread, the
// window, the logs of the service, the companions.
class ThinService {
 public:
  explicit ThinService(AppContext& ctx) : ctx_(ctx) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, SOMAXCONN) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("the floor's service cannot listen");
    port_ = ntohs(addr.sin_port);
    busy_ = plat::Utf8ToGbk(kErpBusy);
    acceptor_ = std::thread([this] { Accept(); });
    dispatcher_ = std::thread([this] { Dispatch(); });
  }
  ~ThinService() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    dispatcher_.join();
    ::close(listen_);
    for (int fd : waiting_) ::close(fd);
  }
  int Port() const { return port_; }

 private:
  // The request, framed as the service frames it (the clients send it at once).
  static std::string Read(int fd) {
    std::string request;
    ReadErpRequest(fd, 10000, std::size_t{1} << 20, request);
    return request;
  }
  static void Answer(int fd, const std::string& bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  void Accept() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (dispatching_.load()) {
        Read(fd);
        Answer(fd, busy_);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(fd);
      }
      wake_.notify_one();
    }
  }
  void Dispatch() {
    for (;;) {
      int fd = -1;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
        if (stop_) return;
        fd = waiting_.front();
        waiting_.erase(waiting_.begin());
      }
      std::string request;
      plat::GbkToUtf8(Read(fd), request);
      std::string reply;
      dispatching_ = true;
      HandleErpRequest(ctx_, request, reply, {}, nullptr, plat::LocalPeerAccount(fd));
      dispatching_ = false;
      Answer(fd, plat::Utf8ToGbk(reply));
    }
  }

  AppContext& ctx_;
  int listen_ = -1;
  int port_ = 0;
  std::string busy_;
  std::atomic<bool> dispatching_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int> waiting_;
  bool stop_ = false;
  std::thread acceptor_;
  std::thread dispatcher_;
};

// Before each run, floor or program: what the runs before left behind is finished first, so that
// it does not land in this run. The program's companions upload the invoices it issued (to the
// cloud stand-in in this process) for seconds after a run, and the disk still writes back what
// the runs before wrote; either one slowed whichever run came next, the floor's runs most.
void Settle(const benchprog::StagedProgram& program) {
  program.WaitQuiet();
  ::sync();
}

// `clients` callers of the request handling in this process, one dispatch at a time in the order
// they asked, none refused and no socket: what the service costs with 1 caller, the rule with 8.
Run Queued(FloorWorld& w, benchprog::StagedProgram& program, benchprog::Jobs& source, int clients, int n) {
  w.ResetDisk();
  const auto jobs = DealJobs(source, clients, n, false);
  Settle(program);
  FifoTurns dispatcher;
  std::vector<Run> parts(clients);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (const auto& request : jobs[c]) {
        const auto t0 = Clock::now();
        std::string reply;
        dispatcher.Take();
        HandleErpRequest(w.ctx, request, reply, {}, nullptr, ::geteuid());  // a client of this user
        dispatcher.Give();
        if (reply == kIssued) {
          parts[c].latencyMs.push_back(MsSince(t0));
        } else {
          ++parts[c].failed;
          if (parts[c].firstFailure.empty()) parts[c].firstFailure = reply.empty() ? "(empty)" : reply;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& p : parts) run.Add(p);
  return run;
}

// `clients` clients of a service on a loopback port, each trying again 200 microseconds after a
// busy reply. `measured`: the staged program, whose CPU the run counts; null for the floor's service.
Run OverPort(int port, const benchprog::StagedProgram* measured, const std::vector<std::vector<std::string>>& jobs) {
  const int clients = static_cast<int>(jobs.size());
  const double cpuBefore = measured ? measured->CpuSecondsAll() : 0.0;
  const std::string busy = plat::Utf8ToGbk(kErpBusy);
  std::vector<Run> parts(clients);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (const auto& request : jobs[c]) {
        const auto t0 = Clock::now();  // the first attempt: refused attempts count
        int refused = 0;
        for (;;) {
          const std::string reply = benchprog::Exchange(port, request);
          if (reply == busy) {
            ++parts[c].busy;
            ++refused;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
          }
          if (reply == kIssued) {
            parts[c].latencyMs.push_back(MsSince(t0));
            parts[c].busyEach.push_back(refused);
          } else {
            ++parts[c].failed;
            if (parts[c].firstFailure.empty()) parts[c].firstFailure = reply.empty() ? "(empty)" : plat::GbkToUtf8(reply);
          }
          break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (measured) run.cpuSeconds = measured->CpuSecondsAll() - cpuBefore;
  for (const auto& p : parts) run.Add(p);
  return run;
}

Run OverProgram(benchprog::StagedProgram& program, benchprog::Jobs& source, int clients, int n) {
  program.ResetDisk(gDiskInvoices);
  const auto jobs = DealJobs(source, clients, n, true);
  Settle(program);
  return OverPort(program.ErpPort(), &program, jobs);
}

Run OverThin(FloorWorld& w, ThinService& thin, benchprog::StagedProgram& program, benchprog::Jobs& source, int clients,
             int n) {
  w.ResetDisk();
  const auto jobs = DealJobs(source, clients, n, true);
  Settle(program);
  return OverPort(thin.Port(), nullptr, jobs);
}

void Print(const Series& s) {
  bench::PrintSpread(s.name + ", mean", bench::SpreadOf(s.mean), "ms");
  bench::PrintSpread(s.name + ", p50", bench::SpreadOf(s.p50), "ms");
  bench::PrintSpread(s.name + ", p99", bench::SpreadOf(s.p99), "ms");
  const bench::Spread rps = bench::SpreadOf(s.rps);
  std::printf("%-34s median %9.1f req/s   %lld issued, %lld busy replies (%.2f per issued), %lld failed\n",
              (s.name + ", throughput").c_str(), rps.median, s.issued, s.busy,
              s.issued > 0 ? static_cast<double>(s.busy) / s.issued : 0.0, s.failed);
  if (!s.firstFailure.empty()) std::printf("%-34s first failed reply: %s\n", "", s.firstFailure.c_str());
  // Who is served next after a dispatch is whoever retries first: the busy replies a request
  // gets, and its p99 wait counted in dispatches (against the floor's, where callers take turns),
  // show how far that is from taking turns.
  if (s.busy > 0) {
    std::printf("%-34s busy replies per request: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f; p99 wait %.1f dispatches\n",
                (s.name + ", turns").c_str(), bench::Percentile(s.busyEach, 0.50),
                bench::Percentile(s.busyEach, 0.90), bench::Percentile(s.busyEach, 0.99),
                bench::Percentile(s.busyEach, 1.0), bench::Median(s.p99Turns));
  } else if (s.issued > 0) {
    std::printf("%-34s p99 wait %.1f dispatches\n", (s.name + ", turns").c_str(), bench::Median(s.p99Turns));
  }
  if (s.cpuSeconds > 0 && s.issued > 0)
    std::printf("%-34s %.2f ms of the program's and its companions' CPU per issued invoice\n", (s.name + ", CPU").c_str(),
                s.cpuSeconds * 1000 / s.issued);
}


// (upper quartile - lower quartile) / median of the runs' mean latency.
double Spread(const std::vector<double>& values) {
  const double median = bench::Median(values);
  return median > 0 ? (bench::Percentile(values, 0.75) - bench::Percentile(values, 0.25)) / median : 0.0;
}

// The ratio at one number of clients, unless the floor's runs spread too wide to compare against.
void Conclude(const std::string& name, const Series& floor, const Series& ours, double maxSpread) {
  const double spread = Spread(floor.mean);
  const double p99 = bench::Median(floor.p99) > 0 ? bench::Median(ours.p99) / bench::Median(floor.p99) : 0.0;
  std::printf("%s: floor spread %.0f%%, program p99 %.2fx the floor's p99\n", name.c_str(), spread * 100, p99);
  if (spread > maxSpread) {
    std::printf("%s: no ratio, the floor's runs spread %.0f%% (over %.0f%%): the machine was disturbed\n", name.c_str(),
                spread * 100, maxSpread * 100);
    return;
  }
  bench::PrintRatio(name, bench::Median(floor.mean), bench::Median(ours.mean));
}

// What the service (1 client) or the rule (8) costs: the floor's clients against callers in this
// process that wait their turn.
void CompareQueued(const std::string& name, const Series& floor, const Series& ours, const Series& queued,
                   const char* what) {
  const double mean = bench::Median(queued.mean), p99 = bench::Median(queued.p99);
  if (mean <= 0 || p99 <= 0) return;
  std::printf("%s: against %s, the floor's mean %.2fx and p99 %.2fx, the program's mean %.2fx and p99 %.2fx\n",
              name.c_str(), what, bench::Median(floor.mean) / mean, bench::Median(floor.p99) / p99,
              bench::Median(ours.mean) / mean, bench::Median(ours.p99) / p99);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 120;
  int runs = 7;
  double maxSpread = 0.25;
  int only = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) n = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--disk") == 0 && i + 1 < argc) gDiskInvoices = std::max(0, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--max-spread") == 0 && i + 1 < argc) maxSpread = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--clients") == 0 && i + 1 < argc) only = std::atoi(argv[++i]);
  }
  QCoreApplication app(argc, argv);
  try {
    benchprog::StagedProgram program(gDiskInvoices);
    FloorWorld floor(gDiskInvoices);
    benchprog::Jobs floorJobs(floor.Root() / "jobs", "BFLOOR");
    benchprog::Jobs programJobs(program.Root() / "erpjobs", "BPROG");
    std::printf("filekp, %d requests per run, %d runs of each kind (interleaved), disk stand-in at %d invoices\n", n,
                runs, gDiskInvoices);
    Queued(floor, program, floorJobs, 1, std::min(n, 20));  // warm-up: library, database, caches
    OverProgram(program, programJobs, 1, std::min(n, 20));
    ThinService thin(floor.ctx);
    Series queued1{"no socket, 1 caller"}, floor1{"floor, 1 client"}, queued8{"no refusals, 8 callers"},
        floor8{"floor, 8 clients"}, one{"program, 1 client"}, eight{"program, 8 clients"};
    std::vector<std::function<void()>> steps;
    if (only != 8) {
      steps.push_back([&] { queued1.Add(Queued(floor, program, floorJobs, 1, n)); });
      steps.push_back([&] { floor1.Add(OverThin(floor, thin, program, floorJobs, 1, n)); });
      steps.push_back([&] { one.Add(OverProgram(program, programJobs, 1, n)); });
    }
    if (only != 1) {
      steps.push_back([&] { queued8.Add(Queued(floor, program, floorJobs, 8, n)); });
      steps.push_back([&] { floor8.Add(OverThin(floor, thin, program, floorJobs, 8, n)); });
      steps.push_back([&] { eight.Add(OverProgram(program, programJobs, 8, n)); });
    }
    for (int r = 0; r < runs; ++r) {
      if (r % 2 == 0) {
        for (auto it = steps.begin(); it != steps.end(); ++it) (*it)();
      } else {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
      }
    }
    if (only != 8) {
      Print(queued1);
      Print(floor1);
      Print(one);
    }
    if (only != 1) {
      Print(queued8);
      Print(floor8);
      Print(eight);
    }
    if (only != 8) {
      Conclude("erp1", floor1, one, maxSpread);
      CompareQueued("erp1", floor1, one, queued1, "a caller without a socket");
    }
    if (only != 1) {
      Conclude("erp8", floor8, eight, maxSpread);
      CompareQueued("erp8", floor8, eight, queued8, "a dispatcher without refusals");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_erp: %s\n", e.what());
    return 1;
  }
  return 0;
}
