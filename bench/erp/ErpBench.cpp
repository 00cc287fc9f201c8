// bench_erp: latency of filekp on the simulated disk over the ERP service, with 1 and with 8
// concurrent clients, against its floor: the same work (the window's request handling) called
// in-process by as many callers, one dispatch at a time in the order they asked, as a service
// without refusals would dispatch. A request's latency runs from its first attempt until the reply
// that issued it; a client that is answered "busy" tries again after 200 microseconds, and that
// time counts. Floor and service runs are interleaved (the order alternates) and repeated; each run
// gives its mean, median (p50) and p99 latency, and the figures are min / median / max over the
// runs. Ends with "ratio erp1 VALUE" and "ratio erp8 VALUE": the floor's median / the service's
// median of the runs' mean latency at the same number of clients. The mean, not the p50: with 8
// clients on one dispatcher, who is served next (in turn, or whoever retries first) moves the p50
// and p99 either way, while the mean is what the clients wait on the whole, refusals included.
//
//   bench_erp [--requests N] [--runs R]      (N requests per run, default 120; R runs each, default 5)
//
// Everything lives in a temporary tree that is removed at the end: the job folders, data3.db, the
// disk's state file (a roll large enough for every run) and the day logs. Each request issues a new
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  std::vector<double> latencyMs;  // of the requests answered with an issued invoice
  double seconds = 0;
  long long busy = 0;     // busy replies (the client tried again)
  long long failed = 0;   // any other reply
  double Rps() const { return seconds > 0 ? latencyMs.size() / seconds : 0; }
  void Add(const Run& part) {
    latencyMs.insert(latencyMs.end(), part.latencyMs.begin(), part.latencyMs.end());
    busy += part.busy;
    failed += part.failed;
  }
};

// The runs of one kind (floor or service, at one number of clients).
struct Series {
  explicit Series(std::string label) : name(std::move(label)) {}
  std::string name;
  std::vector<double> mean, p50, p99, rps;
  long long issued = 0, busy = 0, failed = 0;
  void Add(const Run& r) {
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

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class World {
 public:
  World() {
    std::string pattern = (fs::temp_directory_path() / "bench_erp_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    root_ = pattern;
    fs::create_directories(root_ / "tmp");
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    state_ = root_ / "skp_state.json";
    const fs::path& state = state_;
    setenv("KORRAND_SKPC_STATE", state.c_str(), 1);
    skpsim::DiskState s = skpsim::DiskState::Default();
    s.stock["026"].last = 99999999;
    if (!s.Save(state)) throw std::runtime_error("cannot write the disk state");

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
    request_ = ReadAll(ERP_BENCH_REQUEST);
    if (request_.empty()) throw std::runtime_error(std::string("missing ") + ERP_BENCH_REQUEST);
  }
  ~World() {
    ctx.SetSkpMgr(nullptr);
    if (ctx.m_db) sqlite3_close(ctx.m_db);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A new job file; returns the filekp request (UTF-8) naming it.
  std::string NewJob() {
    const std::string serial = "BENCH" + std::to_string(++serial_);
    std::string r = request_;
    const std::string from = "<FPQQLSH>TV20240315000001</FPQQLSH>";
    r.replace(r.find(from), from.size(), "<FPQQLSH>" + serial + "</FPQQLSH>");
    const fs::path job = fs::path(ctx.m_yunFilePath) / (serial + ".txt");
    std::ofstream(job, std::ios::binary) << "<data>" << Base64Encode(r) << "</data>\r\n";
    return "<business><id>filekp</id><filename>" + job.string() + "</filename></business>";
  }

  // The disk keeps every invoice it issued in its state file, which it reads and writes on every
  // call; each run starts from a short list so that the runs compare.
  void ForgetIssued() {
    skpsim::DiskState s;
    if (!s.Load(state_)) throw std::runtime_error("cannot read the disk state");
    s.issued.clear();
    if (!s.Save(state_)) throw std::runtime_error("cannot write the disk state");
  }

  AppContext ctx;

 private:
  fs::path root_;
  fs::path state_;
  std::string request_;
  std::atomic<long long> serial_{0};
};

const std::string kIssued = "<business><id>filekp</id><result>0</result><errormsg></errormsg></business>";

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The jobs of one run, dealt to the clients in turn.
std::vector<std::vector<std::string>> DealJobs(World& w, int clients, int n, bool wire) {
  std::vector<std::vector<std::string>> jobs(clients);
  for (int i = 0; i < n; ++i) {
    const std::string request = w.NewJob();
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

// The floor: `clients` callers of the request handling in this process, one dispatch at a time.
Run Floor(World& w, int clients, int n) {
  w.ForgetIssued();
  const auto jobs = DealJobs(w, clients, n, false);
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
        HandleErpRequest(w.ctx, request, reply);
        dispatcher.Give();
        if (reply == kIssued) parts[c].latencyMs.push_back(MsSince(t0));
        else ++parts[c].failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& p : parts) run.Add(p);
  return run;
}

std::string Exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    ssize_t r;
    while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return got;
}

Run OverService(World& w, ErpService& service, int clients, int n) {
  w.ForgetIssued();
  const auto jobs = DealJobs(w, clients, n, true);
  const std::string busy = plat::Utf8ToGbk(kErpBusy);
  const int port = service.Port();
  std::vector<Run> parts(clients);
  std::atomic<int> running{clients};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (const auto& request : jobs[c]) {
        const auto t0 = Clock::now();  // the first attempt: refused attempts count
        for (;;) {
          const std::string reply = Exchange(port, request);
          if (reply == busy) {
            ++parts[c].busy;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
          }
          if (reply == kIssued) parts[c].latencyMs.push_back(MsSince(t0));
          else ++parts[c].failed;
          break;
        }
      }
      if (--running == 0) QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
    });
  }
  QCoreApplication::exec();  // the GUI thread dispatches
  for (auto& t : threads) t.join();
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& p : parts) run.Add(p);
  return run;
}

void Print(const Series& s) {
  bench::PrintSpread(s.name + ", mean", bench::SpreadOf(s.mean), "ms");
  bench::PrintSpread(s.name + ", p50", bench::SpreadOf(s.p50), "ms");
  bench::PrintSpread(s.name + ", p99", bench::SpreadOf(s.p99), "ms");
  const bench::Spread rps = bench::SpreadOf(s.rps);
  std::printf("%-34s median %9.1f req/s   %lld issued, %lld busy replies (%.2f per issued), %lld failed\n",
              (s.name + ", throughput").c_str(), rps.median, s.issued, s.busy,
              s.issued > 0 ? static_cast<double>(s.busy) / s.issued : 0.0, s.failed);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 120;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) n = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  QCoreApplication app(argc, argv);
  try {
    World world;
    ErpServiceOptions options;
    options.port = 0;
    options.bindAddress = "127.0.0.1";
    ErpService service(world.ctx, options);
    if (service.Activate() != 0) {
      std::fprintf(stderr, "bench_erp: %s\n", service.LastError().c_str());
      return 1;
    }
    std::printf("filekp on the simulated disk, %d requests per run, %d runs of each kind (interleaved)\n", n, runs);
    Floor(world, 1, std::min(n, 20));  // warm-up: library, database, caches
    OverService(world, service, 1, std::min(n, 20));
    Series floor1{"floor, 1 caller"}, floor8{"floor, 8 callers"}, one{"service, 1 client"}, eight{"service, 8 clients"};
    const std::vector<std::function<void()>> steps = {
        [&] { floor1.Add(Floor(world, 1, n)); }, [&] { one.Add(OverService(world, service, 1, n)); },
        [&] { floor8.Add(Floor(world, 8, n)); }, [&] { eight.Add(OverService(world, service, 8, n)); }};
    for (int r = 0; r < runs; ++r) {
      if (r % 2 == 0) {
        for (auto it = steps.begin(); it != steps.end(); ++it) (*it)();
      } else {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
      }
    }
    service.Deactivate();
    for (const Series* s : {&floor1, &one, &floor8, &eight}) Print(*s);
    const double floor1P50 = bench::Median(floor1.p50);
    std::printf("service, 8 clients against the 1-caller floor: p50 %.2fx\n",
                floor1P50 > 0 ? bench::Median(eight.p50) / floor1P50 : 0.0);
    bench::PrintRatio("erp1", bench::Median(floor1.mean), bench::Median(one.mean));
    bench::PrintRatio("erp8", bench::Median(floor8.mean), bench::Median(eight.mean));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_erp: %s\n", e.what());
    return 1;
  }
  return 0;
}
