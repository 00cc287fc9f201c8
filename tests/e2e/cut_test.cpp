// Power cuts on the staged program. The program's tree (app/, data/, fp_file/, hx_file/) lies on
// cutfs, a pass-through file system that keeps only what was synced; a cut kills every process
// of the tree and puts the synced state in place of the live one, as a power cut would. The disk
// stand-in, the cloud, the broker and the clients live outside it: they are the world that
// remembers what the program acknowledged.
//
// Each row cuts at one moment, several times over, then lets the program run to the end and asks
// the one checker (IssueChecker.h): nothing acknowledged lost, nothing issued twice, every issued
// invoice uploaded, and uploaded once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "AppContext.h"
#include "IssueChecker.h"
#include "MqttTestUtil.h"
#include "IssueRun.h"
#include "Paths.h"
#include "ProgramWorld.h"
#include "UploadedMarks.h"

extern char** environ;

using namespace shelltest;

namespace {

// cutfs over a live folder; Unmount is the cut. Each failure is said for what it is (the mount
// lost, an unmount refused, the tool still putting the synced state in place), in Error().
class CutMount {
 public:
  ~CutMount() { Unmount(); }

  // `options`: cutfs's own (a refused call, the moment of a cut).
  bool Mount(const fs::path& live, const fs::path& at, const fs::path& log, const std::vector<std::string>& options = {}) {
    at_ = at;
    log_ = log;
    error_.clear();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string tool = TV_CUTFS;
    std::vector<std::string> args = {tool, live.string(), at.string()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      error_ = "cutfs could not be started: " + std::string(std::strerror(rc));
      return false;
    }
    // The tool reads the whole live tree before it mounts: on a loaded machine that takes a while.
    const bool up = WaitFor([&] { return Mounted() || !ToolRunning(); }, std::chrono::seconds(120)) && Mounted();
    if (!up) error_ = ToolRunning() ? "the cutfs mount did not appear within 120 s" : "cutfs ended before it mounted: " + ToolEnd();
    return up;
  }

  // The mount is there and its tool serves it; otherwise Error() says what became of them.
  bool Check() {
    if (pid_ <= 0) {
      error_ = "no cutfs mount was made";
      return false;
    }
    const bool mounted = Mounted();
    const bool running = ToolRunning();
    if (mounted && running) return true;
    error_ = std::string("the cutfs mount at ") + at_.string() + " was lost before the cut: " +
             (mounted ? "mounted, but its tool ended (" + ToolEnd() + ")"
                      : running ? "no longer mounted while its tool still runs" : "unmounted, its tool ended (" + ToolEnd() + ")");
    return false;
  }

  // Unmounts (retrying while the last processes of the tree let go of it) and waits for the tool,
  // which then puts the synced state in place. True when it did so.
  bool Unmount() {
    heldElsewhere_ = false;
    if (pid_ <= 0) return true;
    const bool wasMounted = Mounted();
    std::string refused;
    // Retried while the mount is still there: a refusal (busy) passes once the last files close.
    // An unmount that went through is not asked for again (the next would find no mount).
    for (int i = 0; i < 300 && Mounted(); ++i) {
      std::string out;
      if (Run({TV_FUSERMOUNT, "-u", at_.string()}, out) == 0) break;
      refused = out;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool gone = !Mounted();
    // A mount namespace that another test made while the mount stood (its private mounts) holds
    // a copy of the mount, which keeps the file system alive after the unmount here: the tool would
    // wait for that test to end. Gone from this view, the tool is told to end (SIGTERM) and makes
    // its cut all the same.
    if (gone && !WaitFor([&] { return !ToolRunning(); }, std::chrono::seconds(2))) {
      heldElsewhere_ = true;
      ::kill(pid_, SIGTERM);
    }
    // The tool builds the synced state and swaps it in; killed halfway it would leave the live
    // tree half replaced, so it is given all the time a loaded machine needs.
    const bool ended = WaitFor([&] { return !ToolRunning(); }, std::chrono::seconds(gone ? 300 : 1));
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      exited_ = true;
      std::string out;
      if (Mounted()) Run({TV_FUSERMOUNT, "-uz", at_.string()}, out);
    }
    const bool clean = WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    if (!wasMounted) error_ = "the cutfs mount at " + at_.string() + " was lost before the unmount (cutfs: " + ToolEnd() + ")";
    else if (!gone) error_ = "the cutfs mount at " + at_.string() + " could not be unmounted: " + refused;
    else if (!ended) error_ = "cutfs did not put the synced state in place within 300 s";
    else if (!clean) error_ = "cutfs failed to put the synced state in place: " + ToolEnd();
    pid_ = -1;
    exited_ = false;
    return wasMounted && gone && ended && clean;
  }

  bool Mounted() const {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);)
      if (line.find(" " + at_.string() + " ") != std::string::npos && line.find("cutfs") != std::string::npos) return true;
    return false;
  }

  // What went wrong last, with the tool's own log.
  std::string Error() const { return error_ + "\ncutfs log:\n" + ReadFile(log_); }
  // The last cut's file system was kept alive by another mount namespace after its unmount.
  bool HeldElsewhere() const { return heldElsewhere_; }

 private:
  bool ToolRunning() {
    if (pid_ <= 0 || exited_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  std::string ToolEnd() const {
    if (!exited_) return "still running";
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "exit status " + std::to_string(WEXITSTATUS(status_));
  }
  static int Run(std::vector<std::string> args, std::string& out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (rc == 0) {
      char buffer[512];
      ssize_t n;
      while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path at_, log_;
  bool heldElsewhere_ = false;  // the last cut's file system outlived its unmount here
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string error_;
};

// The processes running a program of the tree below `root`.
std::vector<pid_t> TreeProcesses(const fs::path& root) {
  std::vector<pid_t> out;
  const std::string prefix = root.string() + "/";
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code rl;
    const std::string exe = fs::read_symlink(it->path() / "exe", rl).string();
    if (!rl && exe.rfind(prefix, 0) == 0) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// What all rows found.
struct Totals {
  int cuts = 0, serials = 0, issued = 0, duplicates = 0, lost = 0, uploadedTwice = 0;
  double slowestCut = 0;  // seconds from the unmount to the synced state in place
  int heldElsewhere = 0;  // cuts whose file system another mount namespace kept alive
};
Totals& AllRows() {
  static Totals t;
  return t;
}

enum class Moment { AfterErpSuccess, AfterPuback, DuringSlowIssue, AfterDiskIssued, DuringFirstStart };

struct Row {
  const char* name;
  Moment moment;
};

class CutWorld : public ProgramWorld {
 protected:
  void SetUp() override {
    ASSERT_STRNE(TV_CUTFS, "") << "cutfs was not built: libfuse3-dev is missing (scripts/setup installs it)";
    ASSERT_STRNE(TV_FUSERMOUNT, "") << "fusermount3 is missing (scripts/setup installs fuse3)";
    ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0) << "/dev/fuse is not usable: power cuts cannot be tested";
    live_ = tree_.Root() / "live";
    mnt_ = tree_.Root() / "m";
    fs::create_directories(live_);
    fs::create_directories(mnt_);
    tree_.SetProgramRoot(live_);
    ProgramWorld::SetUp();
    ASSERT_TRUE(PrepareWorld());
    disk_ = tree_.Root() / "disk" / "skp_state.json";
    fs::create_directories(disk_.parent_path());
    ASSERT_TRUE(skpsim::DiskState::Default().Save(disk_));
    fs::create_directories(tree_.Root() / "client");
    ::setenv("KORRAND_SKPC_STATE", disk_.c_str(), 1);
    ::setenv("WENDLE_INTERVAL_MS", "500", 1);
    ::setenv("TV_QUELLON_INTERVALS", "tmSK=300,tmDZFPUploadCloud=400,tmUpload_dzfp=400,tmCheck=600000", 1);
    ASSERT_TRUE(mount_.Mount(live_, mnt_, tree_.Root() / "cutfs.log", mountOptions_)) << mount_.Error();
    tree_.SetProgramRoot(mnt_);
    world_.diskState = disk_;
    world_.database = mnt_ / "data" / "data3.db";
    world_.fpFile = mnt_ / "fp_file";
    world_.cloud = &cloud_;
  }

  void TearDown() override {
    StopAll();
    EXPECT_TRUE(mount_.Unmount()) << mount_.Error();
    ProgramWorld::TearDown();
    for (const char* name : {"KORRAND_SKPC_STATE", "WENDLE_INTERVAL_MS", "TV_QUELLON_INTERVALS"}) ::unsetenv(name);
  }

  static void PrintTotals() {
    const Totals& t = AllRows();
    std::printf("[ cut table ] cuts %d, serials %d, issued %d, issued twice %d, lost %d, uploaded twice %d, slowest cut "
                "%.1f s, held by another mount namespace %d\n",
                t.cuts, t.serials, t.issued, t.duplicates, t.lost, t.uploadedTwice, t.slowestCut, t.heldElsewhere);
  }

  // Kills every process of the tree and waits until they are gone.
  void StopAll() {
    run_.reset();
    for (int i = 0; i < 200; ++i) {
      const auto pids = TreeProcesses(mnt_);
      if (pids.empty()) return;
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The power cut: nothing of the tree runs on, and only what was synced stays.
  void Cut() {
    // A mount lost before the cut is the harness's failure, said as such, not the program's.
    ASSERT_TRUE(mount_.Check()) << mount_.Error();
    StopAll();
    const auto cutAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(mount_.Unmount()) << mount_.Error();
    AllRows().slowestCut = std::max(
        AllRows().slowestCut, std::chrono::duration<double>(std::chrono::steady_clock::now() - cutAt).count());
    if (mount_.HeldElsewhere()) ++AllRows().heldElsewhere;
    NoteOpenSteps();
    if (const char* keep = std::getenv("TV_CUT_STATES")) {
      std::error_code ec;
      const fs::path to = fs::path(keep) / std::to_string(AllRows().cuts);
      fs::create_directories(to, ec);
      for (const char* part : {"data", "fp_file"}) fs::copy(live_ / part, to / part, fs::copy_options::recursive, ec);
    }
    ASSERT_TRUE(mount_.Mount(live_, mnt_, tree_.Root() / "cutfs.log", mountOptions_)) << mount_.Error();
    ++AllRows().cuts;
  }

  int Starts() const { return tvtest::CountIn(DayLog(), "开票功能已启动"); }
  bool PortOpen() const {
    const int fd = ConnectLoopback(erpPort_);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }

  // Starts the program; with `ready`, waits until it issues and takes pushes.
  void Start(bool ready = true) {
    const int before = Starts();
    // Past a cut's moment every read of the mount fails: a page of the program or of a library
    // not yet read in then ends it with SIGBUS, as the power cut would have. Under a sanitizer
    // that death is left to the signal rather than reported as a fault of the program.
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* had = std::getenv(name);
      std::string options = had ? had : "";
      if (options.find("handle_sigbus") == std::string::npos)
        ::setenv(name, (options.empty() ? options : options + ":").append("handle_sigbus=0").c_str(), 1);
    }
    run_ = std::make_unique<ProgramRun>(tree_, /*acceptQuestions=*/true);
    ASSERT_TRUE(run_->Start());
    if (!ready) return;
    ASSERT_TRUE(WaitFor([&] { return Starts() > before && PortOpen(); }, std::chrono::seconds(60)))
        << run_->Output() << run_->BoxText() << DayLog();
  }

  static std::string Request(const std::string& serial) { return RemarkedRequest(serial); }

  // One ERP request for the serial; true once its answer is final.
  bool Send(const std::string& serial) {
    auto& known = requests_[serial];
    const fs::path job = tree_.Root() / "client" / (serial + ".txt");
    if (!fs::exists(job)) WriteFile(job, "<data>" + Base64Encode(Request(serial)) + "</data>\r\n");
    const auto reply = e2e::Exchange(erpPort_, plat::Utf8ToGbk("<?xml version=\"1.0\" encoding=\"GBK\"?><business><id>filekp"
                                                               "</id><filename>" + job.string() + "</filename></business>"));
    if (!reply) return false;
    const std::string result = issuecheck::Tag(*reply, "result");
    if (result == "0" || reply->find("该流水号已开具发票") != std::string::npos) {
      known = issuecheck::Reply::Issued;
      return true;
    }
    if (result == "-99") {
      known = issuecheck::Reply::Failed;
      return true;
    }
    return false;
  }

  int ProgramAcks() const { return tvtest::CountIn(BrokerLog(), "Received PUBACK from clientid_" + std::string(kWorldKeyNo) + " "); }
  // Publishes the serial and waits until the program acknowledged it.
  void Pushed(const std::string& serial) {
    const int before = ProgramAcks();
    requests_[serial];
    ASSERT_TRUE(PushMessage("01" + Request(serial)));
    ASSERT_TRUE(WaitFor([&] { return ProgramAcks() > before; }, std::chrono::seconds(30))) << BrokerLog();
  }

  std::size_t DiskIssued() const {
    skpsim::DiskState disk;
    return disk.Load(disk_) ? disk.issued.size() : 0;
  }
  int FpkjCalls() const { return tvtest::DiskCalls(skpsim::JournalPathFor(disk_), "FPKJ"); }

  // An ERP request on a thread of its own, cut when `moment` holds.
  void SendAndCutWhen(const std::string& serial, const std::function<bool()>& moment) {
    std::atomic<bool> done{false};
    std::thread client([&] {
      Send(serial);
      done = true;
    });
    WaitFor([&] { return moment() || done; }, std::chrono::seconds(30));
    Cut();
    client.join();
  }

  // The merchant answers a request held because a cut fell inside the disk's call (IssueChecker.h).
  int Tie() {
    std::set<std::string> serials;
    for (const auto& [serial, reply] : requests_) serials.insert(serial);
    return issuecheck::TieHeldAsMerchant(world_, DayLog(), serials);
  }

  // After the last cut: the program runs until every request is answered, issued and uploaded.
  void Finish() {
    Start();
    if (HasFatalFailure()) return;
    for (auto& [serial, reply] : requests_) {
      const bool erp = fs::exists(tree_.Root() / "client" / (serial + ".txt"));
      if (erp && reply == issuecheck::Reply::None)
        EXPECT_TRUE(WaitFor([&] { return Send(serial) || (Tie(), false); }, std::chrono::seconds(60)))
            << serial << "\n" << DayLog();
    }
    auto lastPost = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    const bool settled = WaitFor(
        [&] {
          if (std::chrono::steady_clock::now() - lastPost >= std::chrono::seconds(2)) {
            Tie();
            plat::PostMessage(plat::FindWindow("TfrmZDKP", ""), plat::WM_ZDKP_LOCALISSUE, 0, 0);
            lastPost = std::chrono::steady_clock::now();
          }
          return issuecheck::Waiting(world_).empty() && issuecheck::Check(world_, PushedAsIssued()).lost == 0;
        },
        std::chrono::seconds(120));
    std::string waiting;
    for (const auto& p : issuecheck::Waiting(world_)) waiting += "\n  " + p.string();
    EXPECT_TRUE(settled) << "still waiting:" << waiting;
    if (!settled && std::getenv("TV_CUT_KEEP")) {
      std::error_code ec;
      fs::copy(tree_.Root() / "tmp", std::getenv("TV_CUT_KEEP"), fs::copy_options::recursive, ec);
      fs::copy(mnt_ / "fp_file", fs::path(std::getenv("TV_CUT_KEEP")) / "fp_file", fs::copy_options::recursive, ec);
      fs::copy(mnt_ / "data", fs::path(std::getenv("TV_CUT_KEEP")) / "data", fs::copy_options::recursive, ec);
    }
  }

  // Pushed requests have no client to answer; each must end on the disk.
  std::map<std::string, issuecheck::Reply> PushedAsIssued() const {
    auto out = requests_;
    for (auto& [serial, reply] : out)
      if (!fs::exists(tree_.Root() / "client" / (serial + ".txt"))) reply = issuecheck::Reply::Issued;
    return out;
  }

  // The one window the design leaves open (README, "Issued once, uploaded once"): a step the cloud
  // answered whose record had not reached the disk when the power went is sent once more. Found at
  // each cut from the tree the cut left: the cloud had answered the step, and the tree still holds
  // its work (the result file without the step in its record, or the step's retry job file).
  void NoteOpenSteps() {
    const fs::path fp = live_ / "fp_file";
    for (const char* action : {"UploadInvoice", "pushInvoiceData"}) {
      const bool fpsc = std::string(action) == "UploadInvoice";
      const auto credits = issuecheck::CloudCredits(cloud_, action, fpsc ? "FPQQLSH" : "fpqqlsh", fpsc ? "FP_DM" : "fpdm",
                                                    fpsc ? "FP_HM" : "fphm");
      for (const auto& [serial, id] : credits) {
        bool open = false;
        if (fs::exists(fp / "sk_file" / (serial + ".sk"))) {
          const std::string steps = ReadFile(fp / "sk_file" / ("." + serial + ".sk.steps"));
          open = steps.find(fpsc ? "\nfpsc=1" : "\npush=1") == std::string::npos;
        } else if (fpsc) {
          open = fs::exists(fp / "dzfp_file" / "upload" / (serial + ".txt"));
        } else {
          open = fs::exists(fp / "dzfp_file" / "upload_cloud" / (serial + ".txt")) ||
                 fs::exists(fp / "dzfp_file" / "upload_cloud" / "gen" / (serial + ".txt"));
        }
        if (open) ++openAtCut_[{action, id}];
      }
    }
  }

  // Invoices that reached the cloud's FPSC upload or result push more than once, beyond the repeats
  // that a cut inside the open window explains.
  int UploadedTwice() const {
    int twice = 0;
    for (const char* action : {"UploadInvoice", "pushInvoiceData"}) {
      const bool fpsc = std::string(action) == "UploadInvoice";
      const auto ids = issuecheck::CloudInvoices(cloud_, action, fpsc ? "FP_DM" : "fpdm", fpsc ? "FP_HM" : "fphm");
      for (auto it = ids.begin(); it != ids.end(); it = ids.upper_bound(*it)) {
        const int repeats = static_cast<int>(ids.count(*it)) - 1;
        const auto excused = openAtCut_.find({action, *it});
        const int allowed = excused == openAtCut_.end() ? 0 : excused->second;
        if (repeats > allowed) {
          ++twice;
          std::printf("uploaded twice: %s %s (%d repeats, %d cuts in the open window)\n", action, it->c_str(), repeats,
                      allowed);
        } else if (repeats > 0) {
          std::printf("sent again after a cut inside the open window: %s %s\n", action, it->c_str());
        }
      }
    }
    return twice;
  }

  void Judge() {
    const auto f = issuecheck::Check(world_, PushedAsIssued());
    const int twice = UploadedTwice();
    Totals& t = AllRows();
    t.serials += f.serials;
    t.issued += f.issued;
    t.duplicates += f.duplicates;
    t.lost += f.lost;
    t.uploadedTwice += twice;
    EXPECT_EQ(f.duplicates, 0) << f.Text();
    EXPECT_EQ(f.lost, 0) << f.Text() << "\n" << DayLog();
    EXPECT_EQ(f.credited, 0) << f.Text();
    EXPECT_EQ(twice, 0) << f.Text();
    EXPECT_GT(f.issued, 0) << f.Text();
  }

  fs::path live_, mnt_, disk_;
  std::vector<std::string> mountOptions_;  // cutfs's options for every mount of the tree
  CutMount mount_;
  std::unique_ptr<ProgramRun> run_;
  issuecheck::World world_;
  std::map<std::string, issuecheck::Reply> requests_;
  std::map<std::pair<std::string, std::string>, int> openAtCut_;  // (action, code + number) -> cuts
};

class PowerCutTest : public CutWorld, public ::testing::WithParamInterface<Row> {
 protected:
  static void TearDownTestSuite() { PrintTotals(); }
};

TEST_P(PowerCutTest, NothingAcknowledgedIsLostNothingIsIssuedOrUploadedTwice) {
  const Row row = GetParam();
  // More rounds on demand (TV_CUT_ROUNDS) for a longer run of the table.
  const char* rounds = std::getenv("TV_CUT_ROUNDS");
  const int kRounds = rounds && std::atoi(rounds) > 0 ? std::atoi(rounds) : 3;
  int n = 0;
  auto next = [&] { return std::string("CUT") + std::to_string(static_cast<int>(row.moment)) + "N" + std::to_string(++n); };
  for (int round = 0; round < kRounds; ++round) {
    switch (row.moment) {
      case Moment::AfterErpSuccess: {
        Start();
        if (HasFatalFailure()) return;
        const std::string a = next(), b = next();
        ASSERT_TRUE(WaitFor([&] { return Send(a); }, std::chrono::seconds(60))) << DayLog();
        ASSERT_TRUE(WaitFor([&] { return Send(b); }, std::chrono::seconds(60))) << DayLog();
        Cut();
        break;
      }
      case Moment::AfterPuback: {
        Start();
        if (HasFatalFailure()) return;
        Pushed(next());
        // The first push may already be issued when the second is acknowledged.
        Pushed(next());
        if (HasFatalFailure()) return;
        Cut();
        break;
      }
      case Moment::DuringSlowIssue: {
        Start();
        if (HasFatalFailure()) return;
        skpsim::Fault slow = tvtest::DiskFault("FPKJ", "delay");
        slow.delayMs = 3000;
        ASSERT_TRUE(tvtest::AddDiskFault(disk_, slow));
        const int calls = FpkjCalls();
        SendAndCutWhen(next(), [&] { return FpkjCalls() > calls; });
        break;
      }
      case Moment::AfterDiskIssued: {
        Start();
        if (HasFatalFailure()) return;
        const std::size_t issued = DiskIssued();
        SendAndCutWhen(next(), [&] { return DiskIssued() > issued; });
        break;
      }
      case Moment::DuringFirstStart: {
        if (round == 0) {
          // The first start, cut while it makes its folders and copies its database templates.
          Start(/*ready=*/false);
          WaitFor([&] { return fs::exists(mnt_ / "data" / "base.db3"); }, std::chrono::seconds(30));
          Cut();
          break;
        }
        // Right after the (second first) start: what it made must hold what it takes in.
        Start();
        if (HasFatalFailure()) return;
        Pushed(next());
        if (HasFatalFailure()) return;
        const std::string a = next();
        ASSERT_TRUE(WaitFor([&] { return Send(a); }, std::chrono::seconds(60))) << DayLog();
        Cut();
        break;
      }
    }
    if (HasFatalFailure()) return;
  }
  Finish();
  if (HasFatalFailure()) return;
  Judge();
  if (row.moment == Moment::DuringFirstStart) {
    // The service's table is there, whatever the cut left of the copy of its template.
    EXPECT_TRUE(WaitFor([&] { return fs::exists(mnt_ / "data" / "base.db3"); }));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((mnt_ / "data" / "base.db3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "select count(*) from t_fppdf", -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCutTest,
                         ::testing::Values(Row{"AfterErpSuccess", Moment::AfterErpSuccess},
                                           Row{"AfterPuback", Moment::AfterPuback},
                                           Row{"DuringSlowIssue", Moment::DuringSlowIssue},
                                           Row{"AfterDiskIssued", Moment::AfterDiskIssued},
                                           Row{"DuringFirstStart", Moment::DuringFirstStart}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A pushed serial too long to name the files of its request (the attempt record's temporary name
// would pass 255 bytes) is refused once: one failure result reaches the cloud, the job leaves
// yun_file, the disk is never asked, and nothing comes back after a cut and a restart.
TEST_F(CutWorld, APushedSerialTooLongForAFileNameIsReportedOnceAndLeavesTheJobFolder) {
  const std::string serial = "LONG" + std::string(236, '7');
  Start();
  if (HasFatalFailure()) return;
  Pushed(serial);
  if (HasFatalFailure()) return;
  requests_.erase(serial);
  const auto reports = [&] {
    int n = 0;
    for (const auto& r : cloud_.Requests("pushInvoiceData")) {
      const std::string doc = sim::CloudServer::DecodeField(r.Data("INVOICE"));
      if (issuecheck::Tag(doc, "fpqqlsh") == serial && issuecheck::Tag(doc, "returncode") != "0") ++n;
    }
    return n;
  };
  const auto jobs = [&] {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(mnt_ / "fp_file" / "yun_file", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".txt") ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        plat::PostMessage(plat::FindWindow("TfrmZDKP", ""), plat::WM_ZDKP_LOCALISSUE, 0, 0);
        return reports() == 1 && jobs() == 0;
      },
      std::chrono::seconds(60)))
      << "reports " << reports() << ", jobs " << jobs() << "\n" << DayLog();
  Cut();
  Start();
  if (HasFatalFailure()) return;
  plat::PostMessage(plat::FindWindow("TfrmZDKP", ""), plat::WM_ZDKP_LOCALISSUE, 0, 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // a scan or two of yun_file and sk_file
  EXPECT_EQ(reports(), 1) << DayLog();
  EXPECT_EQ(jobs(), 0);
  EXPECT_EQ(FpkjCalls(), 0);
  EXPECT_EQ(tvtest::CountIn(DayLog(), "开具记录写入失败"), 0);
}

// Temporary files that a cut left in the job folders are removed at start when their writer is
// gone and they are old: the push client's ".<serial>.<pid>-<n>.part" and the job writers'
// ".<name>.tmp<pid>_<n>". One of a live writer, a fresh one (its pid may be another namespace's),
// and files of other names, stay.
TEST_F(CutWorld, TemporaryJobFilesOfWritersThatAreGoneAreRemovedAtStart) {
  pid_t dead = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  ASSERT_EQ(posix_spawn(&dead, "/bin/true", nullptr, nullptr, argv, environ), 0);
  ::waitpid(dead, nullptr, 0);
  const std::string d = std::to_string(dead);
  const std::string live = std::to_string(::getpid());
  const fs::path fp = mnt_ / "fp_file";
  const std::vector<fs::path> stale = {fp / "yun_file" / (".S100." + d + "-0.part"),
                                       fp / "yun_file" / (".S101.x." + d + "-12.part"),
                                       fp / "dzfp_file" / "upload" / (".S102.txt.tmp" + d + "_4"),
                                       fp / "sk_file" / (".S103.sk.tmp" + d + "_0")};
  const std::vector<fs::path> kept = {fp / "yun_file" / (".S104." + live + "-0.part"),
                                      fp / "yun_file" / ".notes.part", fp / "yun_file" / ("S105." + d + "-0.part"),
                                      fp / "yun_file" / (".S106." + d + "-0.part")};
  const auto dayAgo = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& f : stale) {
    WriteFile(f, "<data>half");
    fs::last_write_time(f, dayAgo);
  }
  for (const auto& f : kept) {
    WriteFile(f, "<data>half");
    if (f.filename().string() != ".S106." + d + "-0.part") fs::last_write_time(f, dayAgo);
  }
  Start();
  if (HasFatalFailure()) return;
  for (const auto& f : stale) EXPECT_TRUE(WaitFor([&] { return !fs::exists(f); })) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  // Gone for good: the removal reached the disk.
  Cut();
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
}

// The list of finished uploads where the file system refuses a rename that never replaces (NFS,
// FUSE on libfuse 2, older kernels): the 101st mark closes the full segment all the same, the
// result files leave sk_file, and a power cut at any step of that close loses no mark. The list
// holds 100 marks before the program starts, so its first upload closes the segment.
struct RollRow {
  const char* name;
  const char* moment;  // cutfs's --freeze-after, "" for no cut
};

class UploadListRollTest : public CutWorld, public ::testing::WithParamInterface<RollRow> {
 protected:
  UploadListRollTest() { mountOptions_ = {"--refuse-noreplace"}; }
};

TEST_P(UploadListRollTest, MarksCloseTheirSegmentAndACutThereLosesNone) {
  const RollRow& row = GetParam();
  AppContext ctx;
  ctx.m_dataPath = (mnt_ / "data").string() + "/";
  std::set<std::string> marked;
  for (std::size_t i = 0; i < uploaded::kSegmentMarks; ++i) {
    marked.insert("PRE" + std::to_string(i));
    ASSERT_TRUE(uploaded::Mark(ctx, "PRE" + std::to_string(i)));
  }
  const bool cut = *row.moment != '\0';
  if (cut) {
    mountOptions_.push_back(std::string("--freeze-after=") + row.moment);
    Cut();
    mountOptions_.pop_back();
  }
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Send("ROLL1"));
  marked.insert("ROLL1");
  if (cut) {
    ASSERT_TRUE(WaitFor([&] { return ReadFile(tree_.Root() / "cutfs.log").find("cutfs: frozen after") != std::string::npos; },
                        std::chrono::seconds(60)))
        << DayLog();
    Cut();
    Start();
    if (HasFatalFailure()) return;
  }
  for (const std::string s : {"ROLL2", "ROLL3"}) {
    ASSERT_TRUE(Send(s)) << s;
    marked.insert(s);
  }
  // Rows a cut took come back from the ledger beside the window.
  EXPECT_TRUE(WaitFor(
      [&] { return issuecheck::Waiting(world_).empty() && issuecheck::Check(world_, PushedAsIssued()).lost == 0; },
      std::chrono::seconds(60)))
      << issuecheck::Waiting(world_).size() << " files wait\n" << DayLog();
  const uploaded::Marks marks = uploaded::Load(ctx);
  for (const std::string& s : marked) EXPECT_EQ(marks.serials.count(s), 1u) << s << " lost its mark";
  EXPECT_TRUE(fs::exists(mnt_ / "data" / "uploaded" / "000001.list"));
  if (!cut) {
    EXPECT_EQ(tvtest::CountIn(DayLog(), "上传完成记录写入失败"), 0) << DayLog();
  }
  Judge();
}

INSTANTIATE_TEST_SUITE_P(
    NoReplaceRefused, UploadListRollTest,
    ::testing::Values(RollRow{"NoCut", ""}, RollRow{"CutAfterTheLink", "link:/data/uploaded/000001.list"},
                      RollRow{"CutAfterTheSegmentFolderSync", "fsyncdir:/data/uploaded"},
                      RollRow{"CutAfterTheOldNameWent", "unlink:/data/uploaded.list"}),
    [](const ::testing::TestParamInfo<RollRow>& info) { return std::string(info.param.name); });

// The harness itself: what a cut keeps of each kind of change, and the folder helper of the
// programs against a plain mkdir. Each case runs on a fresh mount over a folder that holds
// "old.txt" ("old") and "keep/k.txt" ("k").
struct FsCase {
  const char* name;
  std::function<void(const fs::path& m)> change;
  std::map<std::string, std::string> after;  // path -> content, or "-" for absent
};

bool SyncPath(const fs::path& p, bool data = false) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = (data ? ::fdatasync(fd) : ::fsync(fd)) == 0;
  ::close(fd);
  return ok;
}
void Put(const fs::path& p, const std::string& text, bool sync) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (sync) ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

TEST(CutFsTest, ACutKeepsWhatWasSyncedAndNothingElse) {
  ASSERT_STRNE(TV_CUTFS, "") << "cutfs was not built: libfuse3-dev is missing (scripts/setup installs it)";
  ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0) << "/dev/fuse is not usable: power cuts cannot be tested";
  const std::vector<FsCase> cases = {
      {"synced file in a synced folder", [](const fs::path& m) { Put(m / "a", "A", true); SyncPath(m); }, {{"a", "A"}}},
      {"synced file, folder never synced", [](const fs::path& m) { Put(m / "a", "A", true); }, {{"a", "-"}}},
      {"name synced, data not", [](const fs::path& m) { Put(m / "a", "A", false); SyncPath(m); }, {{"a", ""}}},
      {"fdatasync keeps data and size",
       [](const fs::path& m) { Put(m / "a", "A", false); SyncPath(m / "a", true); SyncPath(m); }, {{"a", "A"}}},
      {"a file changed without a sync", [](const fs::path& m) { Put(m / "old.txt", "new", false); SyncPath(m); },
       {{"old.txt", "old"}}},
      {"renamed into place, folder synced",
       [](const fs::path& m) { Put(m / ".t", "new", true); fs::rename(m / ".t", m / "old.txt"); SyncPath(m); },
       {{"old.txt", "new"}, {".t", "-"}}},
      {"renamed into place, folder not synced",
       [](const fs::path& m) { Put(m / ".t", "new", true); SyncPath(m); fs::rename(m / ".t", m / "old.txt"); },
       {{"old.txt", "old"}, {".t", "new"}}},
      {"removed without a folder sync", [](const fs::path& m) { fs::remove(m / "keep" / "k.txt"); },
       {{"keep/k.txt", "k"}}},
      {"removed and synced", [](const fs::path& m) { fs::remove(m / "keep" / "k.txt"); SyncPath(m / "keep"); },
       {{"keep/k.txt", "-"}}},
      {"a new folder whose own entry was never synced",
       [](const fs::path& m) { fs::create_directory(m / "d"); Put(m / "d" / "f", "F", true); SyncPath(m / "d"); },
       {{"d/f", "-"}}},
      {"folders made by the programs' helper",
       [](const fs::path& m) { plat::MakeFolders(m / "x" / "y" / "z"); Put(m / "x/y/z/f", "F", true); SyncPath(m / "x/y/z"); },
       {{"x/y/z/f", "F"}}},
      {"the helper syncs a folder it finds, when asked",
       [](const fs::path& m) {
         fs::create_directories(m / "p" / "q");
         plat::MakeFolders(m / "p", true);
         plat::MakeFolders(m / "p" / "q", true);
         Put(m / "p/q/f", "F", true);
         SyncPath(m / "p/q");
       },
       {{"p/q/f", "F"}}},
  };
  const fs::path root = tvtest::BaseTemp() / ("cutfs-" + std::to_string(::getpid()));
  for (const FsCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    const fs::path live = root / "live";
    const fs::path m = root / "m";
    fs::create_directories(live / "keep");
    fs::create_directories(m);
    WriteFile(live / "old.txt", "old");
    WriteFile(live / "keep" / "k.txt", "k");
    CutMount mount;
    ASSERT_TRUE(mount.Mount(live, m, root / "cutfs.log")) << mount.Error();
    c.change(m);
    ASSERT_TRUE(mount.Unmount()) << mount.Error();
    for (const auto& [path, content] : c.after) {
      if (content == "-") {
        EXPECT_FALSE(fs::exists(live / path)) << path;
      } else {
        EXPECT_EQ(ReadFile(live / path), content) << path;
      }
    }
  }
  fs::remove_all(root);
}

// A set-aside where the file system refuses a rename that never replaces: the new name comes by a
// link, its folder is synced, and only then does the old name go. Each case cuts the power right
// after that sync, so the file lies under both names, and the next start must finish the set-aside.
class SetAsideCutTest : public CutWorld {
 protected:
  SetAsideCutTest() { mountOptions_ = {"--refuse-noreplace"}; }

  // The next run of the program is cut at `moments` (cutfs's --freeze-after); `reach` brings it
  // there. What was synced before stays. `ready`: the moment comes after the start is done.
  void RunAndCutAt(const std::string& moments, bool ready, const std::function<void()>& reach) {
    mountOptions_.push_back("--freeze-after=" + moments);
    Cut();
    mountOptions_.pop_back();
    if (HasFatalFailure()) return;
    Start(ready);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor(
        [&] {
          reach();
          return ReadFile(tree_.Root() / "cutfs.log").find("cutfs: frozen after") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << DayLog();
    Cut();
  }
  void ScanJobs() { plat::PostMessage(plat::FindWindow("TfrmZDKP", ""), plat::WM_ZDKP_LOCALISSUE, 0, 0); }
};

// A job that can never be issued is reported and set aside into yun_file/bad; the cut leaves it in
// yun_file as well. The next start removes that name: one name left, the cloud told once, and no
// scan refuses the job for its two names.
TEST_F(SetAsideCutTest, AJobCutBetweenItsTwoNamesIsFinishedAndReportedOnce) {
  const fs::path yun = mnt_ / "fp_file" / "yun_file";
  ASSERT_TRUE(plat::MakeFolders(yun));
  Put(yun / "BADCUT1.txt", "<data>!!not base64!!</data>\r\n", true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(SyncPath(yun));
  const auto reports = [&] {
    int n = 0;
    for (const auto& r : cloud_.Requests("pushInvoiceData")) {
      const std::string doc = sim::CloudServer::DecodeField(r.Data("INVOICE"));
      n += issuecheck::Tag(doc, "fpqqlsh") == "BADCUT1" && issuecheck::Tag(doc, "returncode") == "-3";
    }
    return n;
  };
  // The report waits in upload_cloud until after the cut: what the cloud hears comes from then on.
  const std::string intervals = std::getenv("TV_QUELLON_INTERVALS");
  ::setenv("TV_QUELLON_INTERVALS", "tmSK=300,tmDZFPUploadCloud=600000,tmUpload_dzfp=400,tmCheck=600000", 1);
  RunAndCutAt("fsyncdir:/fp_file/yun_file/bad", true, [&] { ScanJobs(); });
  ::setenv("TV_QUELLON_INTERVALS", intervals.c_str(), 1);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fs::exists(yun / "BADCUT1.txt"));
  ASSERT_EQ(fs::hard_link_count(yun / "BADCUT1.txt"), 2u) << "the cut did not fall between the two names";
  EXPECT_EQ(reports(), 0);

  Start();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitFor(
      [&] {
        ScanJobs();
        return !fs::exists(yun / "BADCUT1.txt") && reports() == 1;
      },
      std::chrono::seconds(60)))
      << "reports " << reports() << "\n" << DayLog();
  // Scans after it find nothing more to do, and issuing goes on.
  ScanJobs();
  ScanJobs();
  EXPECT_TRUE(WaitFor([&] { return Send("AFTERCUT1"); }, std::chrono::seconds(60))) << DayLog();
  EXPECT_EQ(tvtest::CountIn(DayLog(), "开具文件已通知过云端，删除重复的文件"), 1);
  EXPECT_EQ(tvtest::CountIn(DayLog(), "有多个文件名"), 0) << DayLog();
  EXPECT_EQ(reports(), 1);
  // The removal reached the disk. (Names are counted after the cut: the mount keeps a removed
  // file's inode under a hidden name of its own while it stands.)
  Cut();
  EXPECT_FALSE(fs::exists(yun / "BADCUT1.txt"));
  EXPECT_EQ(fs::hard_link_count(yun / "bad" / "BADCUT1.txt"), 1u);
}

// A damaged database set aside at a start, cut between its two names: the next start finishes the
// set-aside. data3.db is a new database that issues, the damaged copy keeps one name, and an older
// copy of other bytes stays, for the two copies are two, not three.
TEST_F(SetAsideCutTest, ADatabaseCutBetweenItsTwoNamesIsFinishedAndCountsOnce) {
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return Send("DBCUT1"); }, std::chrono::seconds(60))) << DayLog();
  StopAll();
  const fs::path data = mnt_ / "data";
  Put(data / "data3.db.damaged-20200101000000", "an older copy", true);
  {
    const int fd = ::open((data / "data3.db").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string junk(100, 'Z');
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  if (HasFatalFailure()) return;
  ASSERT_TRUE(SyncPath(data));
  // The start meets the damage as it opens the database.
  RunAndCutAt("link:/data/data3.db.damaged-*,fsyncdir:/data", false, [] {});
  if (HasFatalFailure()) return;
  const auto copies = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().rfind("data3.db.damaged-", 0) == 0) out.push_back(e.path());
    return out;
  };
  ASSERT_EQ(fs::hard_link_count(data / "data3.db"), 2u) << "the cut did not fall between the two names";
  ASSERT_EQ(copies().size(), 2u);

  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return Send("DBCUT2"); }, std::chrono::seconds(60))) << DayLog();
  EXPECT_EQ(ReadFile(data / "data3.db.damaged-20200101000000"), "an older copy") << DayLog();
  EXPECT_EQ(copies().size(), 2u);
  // The new database holds what was issued before the cut as well: its rows come back from the ledger.
  EXPECT_TRUE(WaitFor(
      [&] { return issuecheck::Waiting(world_).empty() && issuecheck::Check(world_, PushedAsIssued()).lost == 0; },
      std::chrono::seconds(60)));
  Judge();
  // Names are counted after a cut: the mount keeps a removed file's inode under a hidden name of its
  // own while it stands.
  Cut();
  const auto left = copies();
  EXPECT_EQ(left.size(), 2u);
  for (const auto& copy : left) EXPECT_EQ(fs::hard_link_count(copy), 1u) << copy;
  EXPECT_EQ(fs::hard_link_count(data / "data3.db"), 1u);
}

}  // namespace
