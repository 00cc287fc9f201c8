#pragma once
// The staged Tollvane run as the demo runs it, for the benchmarks that measure the program itself:
// a copy of the staged tree in a temporary folder, the cloud stand-in (in this process) with the
// merchant's account, a mosquitto broker on a free loopback port, the disk stand-in with a state
// file of its own, and the program INI of an automatic account login on the tax-control disk with
// the run log and the push channel on. The program enters automatic invoicing, starts Quellon and
// Wendle and opens its ERP port; the companions of the copy are ended with it.
//
// Also here: the disk state of a fixed size (a number of invoices already issued), the filekp
// requests with job files of their own, one ERP exchange over loopback, and the CPU time of a
// process (and of the program with its companions).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "CloudServer.h"
#include "Ini.h"
#include "MqttTestUtil.h"
#include "SkpState.h"
#include "TreeEnvironment.h"
#include "VeskDESComp.h"


namespace benchprog {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr char kTaxNo[] = "91330100MA2KTEST01";
inline constexpr char kKeyNo[] = "661700000001";
inline constexpr char kUser[] = "merchant";
inline constexpr char kPassword[] = "S3cret-pw";
inline const std::string kIssuedReply =
    "<business><id>filekp</id><result>0</result><errormsg></errormsg></business>";

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A disk state whose issued list holds `issued` invoices and whose roll does not run out.
inline skpsim::DiskState DiskOfSize(int issued) {
  skpsim::DiskState s = skpsim::DiskState::Default();
  skpsim::InvoiceStock& st = s.stock["026"];
  st.last = 99999999;
  for (int i = 0; i < issued; ++i) {
    skpsim::IssuedInvoice inv;
    inv.fplxdm = "026";
    inv.fpdm = st.code;
    char number[16];
    std::snprintf(number, sizeof number, "%08d", i + 1);
    inv.fphm = number;
    inv.kplx = "0";
    inv.kprq = "20240315101112";
    inv.hjje = "100.00";
    inv.hjse = "13.00";
    inv.jshj = "113.00";
    inv.ghdwmc = "某某科技有限公司";
    inv.xhdwsbh = s.nsrsbh;
    inv.bz = "EARLIER" + std::to_string(i);
    inv.skm = std::string(108, '7');
    inv.jym = std::string(20, '3');
    inv.uploaded = true;
    inv.lines.push_back({"办公用品", "1", "100", "100", "0.13", "13"});
    s.issued.push_back(std::move(inv));
  }
  st.next = issued + 1;
  return s;
}

// The filekp requests of one job file each (UTF-8), written before they are used.
class Jobs {
 public:
  Jobs(fs::path folder, std::string prefix) : folder_(std::move(folder)), prefix_(std::move(prefix)) {
    fs::create_directories(folder_);
    fixture_ = ReadAll(ERP_BENCH_REQUEST);
    if (fixture_.empty()) throw std::runtime_error(std::string("missing ") + ERP_BENCH_REQUEST);
  }
  std::string Next() {
    const std::string serial = prefix_ + std::to_string(++count_);
    std::string r = fixture_;
    const std::string from = "<FPQQLSH>TV20240315000001</FPQQLSH>";
    r.replace(r.find(from), from.size(), "<FPQQLSH>" + serial + "</FPQQLSH>");
    const fs::path job = folder_ / (serial + ".txt");
    std::ofstream(job, std::ios::binary) << "<data>" << Base64Encode(r) << "</data>\r\n";
    return "<business><id>filekp</id><filename>" + job.string() + "</filename></business>";
  }

 private:
  fs::path folder_;
  std::string prefix_;
  std::string fixture_;
  long long count_ = 0;
};

// One request over the ERP port (GBK bytes with their line end) and the whole reply.
inline std::string Exchange(int port, const std::string& bytes) {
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

// User and system CPU seconds of a process (all its threads) so far.
inline double CpuSeconds(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    const size_t space = stat.find(' ', at);
    fields.push_back(stat.substr(at, space == std::string::npos ? std::string::npos : space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return -1;
  // Fields 14 and 15 of the line (utime, stime), counted from the state field (3).
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class StagedProgram {
 public:
  // `diskInvoices`: the invoices the disk has issued when the program starts. Without `start` the
  // tree is made but the program waits for Start.
  explicit StagedProgram(int diskInvoices, bool start = true) {
    std::string pattern = (fs::temp_directory_path() / "bprog-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    root_ = pattern;
    fs::copy(TV_STAGE_APP, App(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const char* sub : {"tmp", "run", "reg", "disk"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);

    if (cloud_.Start() <= 0) throw std::runtime_error("the cloud stand-in did not start");
    sim::CloudServer::Account account;
    account.taxNo = kTaxNo;
    account.user = kUser;
    account.password = kPassword;
    cloud_.AddAccount(account);
    broker_ = std::make_unique<mqtest::Broker>(root_ / "broker");
    if (!broker_->Start()) throw std::runtime_error("the broker did not start: " + broker_->log());

    erpPort_ = mqtest::FreeLoopbackPort();
    {
      std::ofstream(App() / "SERVER.INI", std::ios::binary | std::ios::trunc)
          << "[CONNECT]\r\nREQURL=" << cloud_.BaseUrl() << "\r\nUPURL=" << cloud_.UploadUrl()
          << "\r\nKPURL=" << broker_->address() << "\r\n";
    }
    plat::TIniFile ini(App() / "Tollvane.INI");
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"erpport", std::to_string(erpPort_)},
        {"mqmode", "1"},
        {"timelog", "1"},
        {"autologin", "1"},
        {"fpname", kUser},
        {"fpnsr", kTaxNo},
        {"fppwd", TVeskDESComp().EncryStrHex(kPassword, DesPasswordKey())},
        {"checkup", "0"}};
    if (!ini.WriteStrings("SETTING", settings)) throw std::runtime_error("cannot write Tollvane.INI");
    plat::TIniFile set(App() / kTaxNo / "set.ini");
    fs::create_directories(App() / kTaxNo);
    if (!set.WriteStrings("SETTING", {{"keytype", "0"}, {"skp_kl", "88888888"}, {"skp_keypwd", "12345678"}}))
      throw std::runtime_error("cannot write set.ini");

    ResetDisk(diskInvoices);

    env_ = bench::TreeEnvironment(root_, {"TV_AUTOANSWER_ACCEPT", "KORRAND_SKPC_STATE", "KORRAND_SKPC_JOURNAL"});
    env_.push_back("TV_AUTOANSWER_ACCEPT=1");
    env_.push_back("KORRAND_SKPC_STATE=" + DiskStateFile().string());
    if (start) Start();
  }

  ~StagedProgram() {
    Stop();
    cloud_.Stop();
    broker_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path Root() const { return root_; }
  fs::path App() const { return root_ / "app"; }
  fs::path DiskStateFile() const { return root_ / "disk" / "skp_state.json"; }
  int ErpPort() const { return erpPort_; }
  pid_t Pid() const { return pid_; }

  // The disk back to `issued` invoices (the program may be running; the state's lock is taken).
  void ResetDisk(int issued) {
    if (!DiskOfSize(issued).Save(DiskStateFile())) throw std::runtime_error("cannot write the disk state");
  }

  // CPU seconds so far of the program and of the companions started from this copy (Quellon,
  // Wendle): what a run costs the machine besides its clients.
  double CpuSecondsAll() const {
    double total = 0;
    for (pid_t p : Processes()) {
      const double s = CpuSeconds(p);
      if (s > 0) total += s;
    }
    return total;
  }

  // Waits (at most `limit`) until the program and its companions have finished what the runs
  // before left them: the uploads of the invoices issued, the push messages. Quiet means less
  // than 2 % of one core over 300 ms. Returns the seconds waited.
  double WaitQuiet(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto start = Clock::now();
    const auto window = std::chrono::milliseconds(300);
    double before = CpuSecondsAll();
    while (Clock::now() - start < limit) {
      std::this_thread::sleep_for(window);
      const double now = CpuSecondsAll();
      if (now - before < 0.02 * 0.3) break;
      before = now;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Starts the program and waits until its ERP port answers, then (with `settle`) lets the
  // companions and the push client settle.
  void Start(bool settle = true) {
    std::vector<char*> args{const_cast<char*>("Tollvane"), nullptr};
    const std::string exe = (App() / "Tollvane").string();
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (root_ / "tollvane.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start Tollvane: " + std::string(std::strerror(rc)));
    // Up when its ERP port answers (after the login, the disk and the service start).
    const auto limit = Clock::now() + std::chrono::seconds(90);
    while (!mqtest::PortAccepts(erpPort_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("Tollvane ended: " + ReadAll(root_ / "tollvane.out") + ReadAll(root_ / "boxes.txt"));
      }
      if (Clock::now() > limit) throw std::runtime_error("Tollvane's ERP port did not open: " + ReadAll(root_ / "boxes.txt"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (settle) std::this_thread::sleep_for(std::chrono::seconds(2));  // the companions and the push client settle
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto limit = Clock::now() + std::chrono::seconds(20);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) != pid_) {
        if (Clock::now() > limit) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid_ = -1;
    }
    // The companions started from this copy (their program files lie in it).
    for (pid_t p : Processes()) ::kill(p, SIGKILL);
  }

 private:

  // The processes whose program file lies in this copy: the program and its companions.
  std::vector<pid_t> Processes() const {
    std::vector<pid_t> found;
    const std::string app = App().string() + "/";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code linkEc;
      const fs::path exe = fs::read_symlink(e.path() / "exe", linkEc);
      if (!linkEc && exe.string().rfind(app, 0) == 0) found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
  }

  fs::path root_;
  sim::CloudServer cloud_;
  std::unique_ptr<mqtest::Broker> broker_;
  int erpPort_ = -1;
  pid_t pid_ = -1;
  std::vector<std::string> env_;
};

}  // namespace benchprog
