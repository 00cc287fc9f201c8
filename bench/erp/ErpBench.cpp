// erp_bench: requests per second and p50 / p99 latency of filekp on the simulated disk, over the ERP
// service with 1 and with 8 concurrent clients, against the same work (the window's request
// handling) called in-process in a loop, which is the floor. Prints the ratios.
//
//   erp_bench [--requests N]      (N per run, default 200)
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AppContext.h"
#include "Base64.h"
#include "ErpService.h"
#include "Gbk.h"
#include "InvoiceSchema.h"
#include "SKPMgr.h"
#include "SkpState.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  std::string name;
  int clients = 0;
  std::vector<double> latencyMs;  // of the requests answered with an issued invoice
  double seconds = 0;
  long long busy = 0;     // busy replies (the client tried again)
  long long failed = 0;   // any other reply
  double Rps() const { return seconds > 0 ? latencyMs.size() / seconds : 0; }
  double Percentile(double p) const {
    if (latencyMs.empty()) return 0;
    std::vector<double> v = latencyMs;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
  }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class World {
 public:
  World() {
    std::string pattern = (fs::temp_directory_path() / "erp_bench_XXXXXX").string();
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

Run Floor(World& w, int n) {
  w.ForgetIssued();
  Run run;
  run.name = "in-process loop";
  run.clients = 1;
  std::vector<std::string> jobs;
  for (int i = 0; i < n; ++i) jobs.push_back(w.NewJob());
  const auto start = Clock::now();
  for (const auto& request : jobs) {
    const auto t0 = Clock::now();
    std::string reply;
    HandleErpRequest(w.ctx, request, reply);
    const auto t1 = Clock::now();
    if (reply == kIssued) run.latencyMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    else ++run.failed;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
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
  Run run;
  run.name = "service, " + std::to_string(clients) + (clients == 1 ? " client" : " clients");
  run.clients = clients;
  std::vector<std::vector<std::string>> jobs(clients);
  for (int i = 0; i < n; ++i) jobs[i % clients].push_back(plat::Utf8ToGbk(w.NewJob()) + "\r\n");
  const std::string busy = plat::Utf8ToGbk(kErpBusy);
  const int port = service.Port();
  std::vector<Run> parts(clients);
  std::atomic<int> running{clients};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (const auto& request : jobs[c]) {
        for (;;) {
          const auto t0 = Clock::now();
          const std::string reply = Exchange(port, request);
          const auto t1 = Clock::now();
          if (reply == busy) {
            ++parts[c].busy;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
          }
          if (reply == kIssued) parts[c].latencyMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          else ++parts[c].failed;
          break;
        }
      }
      if (--running == 0) QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
    });
  }
  QCoreApplication::exec();  // the GUI thread dispatches
  for (auto& t : threads) t.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& p : parts) {
    run.latencyMs.insert(run.latencyMs.end(), p.latencyMs.begin(), p.latencyMs.end());
    run.busy += p.busy;
    run.failed += p.failed;
  }
  return run;
}

void Print(const Run& r, const Run& floor) {
  std::printf("%-22s %6zu ok %6lld busy %4lld failed %9.1f req/s   p50 %8.3f ms   p99 %8.3f ms   floor/rps %6.2f   p50/floor %6.2f\n",
              r.name.c_str(), r.latencyMs.size(), r.busy, r.failed, r.Rps(), r.Percentile(0.50), r.Percentile(0.99),
              r.Rps() > 0 ? floor.Rps() / r.Rps() : 0.0,
              floor.Percentile(0.5) > 0 ? r.Percentile(0.5) / floor.Percentile(0.5) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) n = std::max(1, std::atoi(argv[++i]));
  }
  QCoreApplication app(argc, argv);
  try {
    World world;
    ErpServiceOptions options;
    options.port = 0;
    options.bindAddress = "127.0.0.1";
    ErpService service(world.ctx, options);
    if (service.Activate() != 0) {
      std::fprintf(stderr, "erp_bench: %s\n", service.LastError().c_str());
      return 1;
    }
    std::printf("filekp on the simulated disk, %d requests per run\n", n);
    Floor(world, std::min(n, 20));  // warm-up: library, database, caches
    const Run floor = Floor(world, n);
    const Run one = OverService(world, service, 1, n);
    const Run eight = OverService(world, service, 8, n);
    Print(floor, floor);
    Print(one, floor);
    Print(eight, floor);
    std::printf("ratio (in-process req/s : service req/s): 1 client %.2f, 8 clients %.2f\n",
                one.Rps() > 0 ? floor.Rps() / one.Rps() : 0.0, eight.Rps() > 0 ? floor.Rps() / eight.Rps() : 0.0);
    service.Deactivate();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "erp_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
