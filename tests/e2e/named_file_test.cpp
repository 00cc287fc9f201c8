// Files an ERP request names, on the staged main program beside the service it starts: the
// service's day log and what lies in its folder and the main program's own day log are refused
// through every id that takes a file, left as they were and never sent to the cloud. A request
// does with a file only what its sender's account could do itself: a client that runs as another
// account is refused what it could not read or delete, and served what it could. An empty job file is told to the cloud whatever the letter case of its ".txt". The
// temporary job files a dead writer left go at start only once they are old.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "IssueRun.h"
#include "JobFiles.h"
#include "Publicfunc.h"

using namespace e2e;

namespace {

// What a file is: the same file (not deleted, replaced or made another kind), and for a file the
// program does not write itself, the same size, time and content.
std::string Snapshot(const fs::path& p, bool growing) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  std::string s = std::to_string(st.st_ino) + "/" + std::to_string(st.st_mode) + "/" + std::to_string(st.st_uid);
  if (growing) return s;
  s += "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
       std::to_string(st.st_mtim.tv_nsec);
  if (S_ISREG(st.st_mode)) s += "/" + ReadFile(p);
  return s;
}

off_t SizeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// A day log ("log_yyyymmdd.txt") in the folder, once one is there.
fs::path DayLogIn(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("log_") && name.ends_with(".txt")) return e.path();
  }
  return {};
}

// A process id that no process has any more.
pid_t DeadPid() {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return -1;
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// One ERP exchange from a client that runs as `uid`: a child process that becomes that account
// before it makes its socket. nullopt when no answer came.
std::optional<std::string> ExchangeAs(uid_t uid, int port, const std::string& utf8Request) {
  const std::string line = plat::Utf8ToGbk(utf8Request) + "\r\n";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here: the test process has threads of its own.
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) ::_exit(4);
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      if (::write(out[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
    ::_exit(0);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  if (reply.empty()) return std::nullopt;
  return plat::GbkToUtf8(reply);
}

class NamedFileRun : public IssueRun {
 protected:
  fs::path Client() const { return tree_.Root() / "client"; }

  std::string Ask(const std::string& utf8Request) {
    return Exchange(erpPort_, Gbk(utf8Request)).value_or("(no reply)");
  }
  static std::string FileRequest(const std::string& id, const fs::path& file, const std::string& filedata = {}) {
    std::string r = "<?xml version=\"1.0\" encoding=\"GBK\"?><business><id>" + id + "</id><filename>" + file.string() +
                    "</filename>";
    if (!filedata.empty()) r += "<filedata>" + Base64Encode(filedata) + "</filedata>";
    return r + "</business>";
  }
  static std::string JobText(const std::string& serial) {
    return "<data>" + Base64Encode(Request(serial)) + "</data>\r\n";
  }
  // What a file-taking id sends along with the file: nothing for filekp (the file is the job).
  static std::string FileData(const std::string& id, const std::string& serial) {
    if (id == "PushDzfpData")
      return "<returncode>0</returncode><returnmsg>开具成功</returnmsg><fpqqlsh>" + serial + "</fpqqlsh>";
    if (id == "DZFPUpload_SKP") return "<REQUEST_COMMON_FPSC><FPQQLSH>" + serial + "</FPQQLSH></REQUEST_COMMON_FPSC>";
    return {};
  }
  int CloudSends() const { return cloud_.Count("pushInvoiceData") + cloud_.Count("/upload"); }

  // The cloud was told that the job of `serial` was empty: a push of code -2 for that serial.
  bool ToldEmpty(const std::string& serial) const {
    for (const auto& r : cloud_.Requests("pushInvoiceData")) {
      const std::string doc = Base64Decode(r.Data("INVOICE"));
      if (r.Data("CODE") == "-2" && doc.find("<fpqqlsh>" + serial + "</fpqqlsh>") != std::string::npos &&
          doc.find("接受到的开票文件为空") != std::string::npos)
        return true;
    }
    return false;
  }
};

TEST_F(NamedFileRun, TheServicesFilesAndTheDayLogsAreRefusedThroughEveryFileId) {
  Start();
  const fs::path serviceLogs = tree_.Tmp() / "Quellon";
  fs::path serviceLog;
  ASSERT_TRUE(WaitFor([&] { return !(serviceLog = DayLogIn(serviceLogs)).empty(); }, std::chrono::seconds(60)))
      << "the service wrote no day log in " << serviceLogs;
  const fs::path mainLog = DayLogIn(tree_.Tmp() / "Veltranelog");
  ASSERT_FALSE(mainLog.empty());
  // A job the test leaves in the service's folder: what lies there is the service's, whoever put it.
  const fs::path planted = serviceLogs / "planted.txt";
  WriteFile(planted, JobText("NF0"));

  struct Case {
    fs::path path;
    std::string why;
    bool growing = false;  // the program writes it meanwhile
  };
  std::vector<Case> cases = {{serviceLog, "是本程序自己的文件", true},
                             {planted, "是本程序自己的文件"},
                             {mainLog, "是本程序自己的文件", true}};

  const int issuedBefore = Calls("FPKJ");
  for (const auto& c : cases) {
    for (const std::string id : {"filekp", "PushDzfpData", "DZFPUpload_SKP"}) {
      SCOPED_TRACE(id + " " + c.path.string());
      const std::string before = Snapshot(c.path, c.growing);
      const off_t sizeBefore = SizeOf(c.path);
      const int sendsBefore = CloudSends();
      const std::string reply = Ask(FileRequest(id, c.path, FileData(id, "NF1")));
      const std::string prefix = "<business><id>" + id + "</id><result>-1</result><errormsg>文件名无效：" +
                                 c.path.string() + " ,";
      EXPECT_TRUE(reply.starts_with(prefix)) << reply;
      EXPECT_NE(reply.find(c.why), std::string::npos) << reply;
      EXPECT_EQ(Snapshot(c.path, c.growing), before);
      EXPECT_GE(SizeOf(c.path), sizeBefore);
      EXPECT_EQ(CloudSends(), sendsBefore);
    }
  }
  // Nothing reached the cloud afterwards either (the service pushes what waits every 400 ms).
  const int sendsAfter = CloudSends();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(CloudSends(), sendsAfter);
  EXPECT_EQ(Calls("FPKJ"), issuedBefore);
  EXPECT_TRUE(run_->Running());

  // A file of the program's own user in the ERP program's folder is still served.
  ASSERT_TRUE(Send("NF2"));
  EXPECT_NE(last_["NF2"].find("<result>0</result>"), std::string::npos) << last_["NF2"];
}

// The program runs as root; a client of another account names files through every file id. What
// that account could neither read nor delete itself (a private file of root's, named as a job or
// as any other file, a readable file in a folder it may not change, root's file in a shared sticky
// folder) is refused, left as it was and never sent. What it owns in its own folder, and what the
// program's own user names in its folder, is served: issued or sent, and deleted.
TEST_F(NamedFileRun, ARequestActsWithItsSendersRightsNeverTheProgramsOnEveryFileId) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  constexpr uid_t kOther = 65534;
  // The way to the client's folder is open to every account, as a home folder's usually is.
  for (fs::path up = Client(); up != up.root_path(); up = up.parent_path()) {
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) GTEST_SKIP() << up << " is closed to others";
  }
  Start();
  auto folder = [&](const std::string& name, uid_t owner, mode_t mode) {
    const fs::path f = Client() / name;
    fs::create_directories(f);
    EXPECT_EQ(::chown(f.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(f.c_str(), mode), 0);
    return f;
  };
  auto file = [&](const fs::path& path, const std::string& text, uid_t owner, mode_t mode) {
    WriteFile(path, text);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  const fs::path rootOnly = folder("root-only", 0, 0700);
  const fs::path rootShared = folder("root-shared", 0, 0755);
  const fs::path sticky = folder("sticky", 0, 01777);
  const fs::path theirs = folder("theirs", kOther, 0700);
  const fs::path mine = folder("mine", 0, 0700);

  struct Case {
    uid_t client;
    std::string name;  // in its folder
    fs::path folder;
    uid_t owner;
    mode_t mode;
    std::string why;  // "" when served
  };
  const std::vector<Case> cases = {
      {kOther, "job.txt", rootOnly, 0, 0600, "自己无权读取"},
      {kOther, "notes.odt", rootOnly, 0, 0600, "自己无权读取"},
      {kOther, ".profile", rootOnly, 0, 0600, "自己无权读取"},
      {kOther, "job.txt", rootShared, 0, 0644, "自己无权删除"},
      {kOther, "job.txt", sticky, 0, 0644, "自己无权删除"},
      {kOther, "job.txt", theirs, kOther, 0600, ""},
      {0, "job.txt", mine, 0, 0600, ""},
  };
  const std::vector<std::string> ids = {"filekp", "PushDzfpData", "DZFPUpload_SKP"};
  // Refused cases first: what the served ones send afterwards cannot hide a send of a refused one.
  for (const bool served : {false, true}) {
    int n = 0;
    for (const Case& c : cases) {
      if (c.why.empty() != served) continue;
      for (const std::string& id : ids) {
        const std::string serial = "SR" + std::to_string(served) + std::to_string(n++);
        const fs::path path = file(c.folder / (id + "-" + c.name), id == "filekp" ? JobText(serial) : FileData(id, serial),
                                   c.owner, c.mode);
        SCOPED_TRACE(id + " by uid " + std::to_string(c.client) + " " + path.string());
        const std::string before = Snapshot(path, false);
        const int sendsBefore = CloudSends();
        const int issuedBefore = Calls("FPKJ");
        const std::string reply = ExchangeAs(c.client, erpPort_, FileRequest(id, path)).value_or("(no reply)");
        if (!served) {
          EXPECT_TRUE(reply.starts_with("<business><id>" + id + "</id><result>-1</result><errormsg>文件名无效：" +
                                        path.string() + " ,发送方(uid " + std::to_string(c.client) + ")" + c.why))
              << reply;
          EXPECT_EQ(Snapshot(path, false), before);
          EXPECT_EQ(CloudSends(), sendsBefore);
          EXPECT_EQ(Calls("FPKJ"), issuedBefore);
          continue;
        }
        EXPECT_EQ(issuecheck::Tag(reply, "result"), "0") << reply;
        EXPECT_TRUE(WaitFor([&] { return !fs::exists(path); })) << "not deleted";
        if (id == "filekp") {
          EXPECT_EQ(Calls("FPKJ"), issuedBefore + 1);
        } else {
          // What was sent is the file's own content.
          bool sent = false;
          for (const auto& r : cloud_.Requests(id == "PushDzfpData" ? "pushInvoiceData" : "/upload"))
            sent = sent || (id == "PushDzfpData" ? Base64Decode(r.Data("INVOICE")) : r.document).find(serial) !=
                               std::string::npos;
          EXPECT_TRUE(sent);
        }
      }
    }
  }
  // Nothing of a refused file reached the cloud by any road.
  for (const auto& r : cloud_.Requests())
    EXPECT_EQ((r.xml + r.document + Base64Decode(r.Data("INVOICE"))).find("SR0"), std::string::npos) << r.path;

  // A client that let go of its socket before its request was complete cannot be told (its request
  // ends where its input ends): it may name only the job folders of its id. Its own job is left.
  const fs::path gone = file(mine / "gone.txt", JobText("SRX"), 0, 0600);
  const int fd = ConnectLoopback(erpPort_);
  ASSERT_GE(fd, 0);
  const std::string text = Gbk(FileRequest("filekp", gone));
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return DayLog().find(gone.string() + " (发送方的账户无法确定") != std::string::npos; }))
      << DayLog();
  EXPECT_EQ(ReadFile(gone), JobText("SRX"));
  EXPECT_TRUE(run_->Running());
}

// Bind mounts made in a mount namespace of this test's own (the program started from it sees
// them, the machine does not), undone when it goes.
class PrivateMounts {
 public:
  // False with `why` when this process may not have a mount namespace of its own.
  bool Enter(std::string& why) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("no private mount namespace: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  // `from` (a folder or a file) shown at `at` as well, which is made first.
  bool Bind(const fs::path& from, const fs::path& at) {
    if (fs::is_directory(from)) fs::create_directories(at);
    else WriteFile(at, "");
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    made_.push_back(at);
    return true;
  }
  ~PrivateMounts() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

 private:
  std::vector<fs::path> made_;
};

// The program's files reached through a name of the merchant's (only root can bind one): a bound
// data folder, program folder or sub-folder of the disk's exchange, and the ledger bound onto a job
// name. Each is refused through every file id and left as it
// was, and nothing of it reaches the cloud.
TEST_F(NamedFileRun, TheProgramsFilesAreKnownThroughAnyBindMount) {
  PrivateMounts mounts;
  std::string why;
  if (!mounts.Enter(why)) GTEST_SKIP() << why;
  const fs::path data = tree_.Root() / "data";
  const fs::path exchange = tree_.Root() / "hx_file" / "dp_in";
  WriteFile(exchange / "in.txt", JobText("NB9"));
  Start();
  // Issued and uploaded before the requests below, so that no send to the cloud meets them.
  IssueAll({"NB1"});
  const fs::path ledger = data / "issued.ledger";
  ASSERT_TRUE(fs::exists(ledger));
  ASSERT_TRUE(mounts.Bind(data, Client() / "data"));
  ASSERT_TRUE(mounts.Bind(tree_.App(), Client() / "app"));
  ASSERT_TRUE(mounts.Bind(exchange, Client() / "dp_in"));
  ASSERT_TRUE(mounts.Bind(ledger, Client() / "ledger.txt"));
  const std::vector<fs::path> named = {Client() / "data" / "issued.ledger",
                                       Client() / "app" / "Tollvane.INI",
                                       Client() / "dp_in" / "in.txt",
                                       Client() / "ledger.txt"};
  const int issuedBefore = Calls("FPKJ");
  for (const fs::path& file : named) {
    for (const std::string id : {"filekp", "PushDzfpData", "DZFPUpload_SKP"}) {
      SCOPED_TRACE(id + " " + file.string());
      const std::string before = Snapshot(file, /*growing=*/false);
      const int sendsBefore = CloudSends();
      const std::string reply = Ask(FileRequest(id, file, FileData(id, "NB1")));
      EXPECT_TRUE(reply.starts_with("<business><id>" + id + "</id><result>-1</result><errormsg>文件名无效：" +
                                    file.string() + " ,"))
          << reply;
      EXPECT_NE(reply.find("是本程序自己的文件"), std::string::npos) << reply;
      EXPECT_EQ(Snapshot(file, false), before);
      EXPECT_EQ(CloudSends(), sendsBefore);
    }
  }
  EXPECT_EQ(Calls("FPKJ"), issuedBefore);
  EXPECT_TRUE(fs::exists(ledger));
  // A job of the merchant's own in the job folder is still served.
  ASSERT_TRUE(Send("NB5"));
  EXPECT_NE(last_["NB5"].find("<result>0</result>"), std::string::npos) << last_["NB5"];
}

// An empty job file is a job whose request never came: the cloud is told, by either road, and the
// file goes, whether its name ends in ".txt", ".TXT" or ".Txt", and whatever name the program gave it.
TEST_F(NamedFileRun, AnEmptyJobFileIsToldToTheCloudWhateverTheLetterCaseOfItsExtension) {
  Start();
  for (const std::string name : {"E1.TXT", "E2.Txt", "E3.txt"}) {
    SCOPED_TRACE(name);
    const fs::path job = Client() / name;
    WriteFile(job, "");
    EXPECT_EQ(Ask(FileRequest("filekp", job)),
              "<business><id>filekp</id><result>-1</result><errormsg>接受到的开票文件为空</errormsg></business>");
    EXPECT_FALSE(fs::exists(job));
    const std::string serial = name.substr(0, 2);
    EXPECT_TRUE(WaitFor([&] { return ToldEmpty(serial); })) << serial;
  }
  // The same file left in the job folder by a writer is found by the folder scan.
  const fs::path queued = world_.fpFile / "yun_file" / "E4.TXT";
  WriteFile(queued, "");
  ASSERT_TRUE(PostLocalIssue());
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(queued); })) << DayLogIn(tree_.Tmp() / "Veltranelog");
  EXPECT_TRUE(WaitFor([&] { return ToldEmpty("E4"); }));
  // So are the names the program gives a job whose own name was taken ("<serial>..<n>"), also
  // after the name it gives a serial that cannot name a file: told for the serial, and gone.
  const std::string refused = RefusedSerialJobName("E6/x");
  const fs::path placed[] = {world_.fpFile / "yun_file" / "E5..1.txt", world_.fpFile / "yun_file" / (refused + "..2.txt")};
  for (const fs::path& p : placed) WriteFile(p, "");
  ASSERT_TRUE(PostLocalIssue());
  for (const fs::path& p : placed) EXPECT_TRUE(WaitFor([&] { return !fs::exists(p); })) << p;
  EXPECT_TRUE(WaitFor([&] { return ToldEmpty("E5"); }));
  EXPECT_TRUE(WaitFor([&] { return ToldEmpty(refused); }));
  EXPECT_EQ(Calls("FPKJ"), 0);
}

// A writer's temporary job file goes at start only when its writer is gone and it has not been
// touched for kStaleTempFileAge: a fresh one may belong to a writer in another pid namespace,
// where the pid of its name is nobody's here.
TEST_F(NamedFileRun, TemporaryJobFilesGoAtStartOnlyWhenTheirWriterIsGoneAndTheyAreOld) {
  const pid_t dead = DeadPid();
  ASSERT_GT(dead, 0);
  const std::string d = std::to_string(dead);
  const std::string live = std::to_string(::getpid());
  const fs::path yun = world_.fpFile / "yun_file";
  const fs::path cloud = world_.fpFile / "dzfp_file" / "upload_cloud";
  const auto now = fs::file_time_type::clock::now();
  const auto old = now - std::chrono::hours(24);
  const auto almost = now - (kStaleTempFileAge - std::chrono::minutes(10));
  struct Case {
    fs::path path;
    fs::file_time_type written;
    bool removed;
  };
  const std::vector<Case> cases = {
      {yun / (".T1." + d + "-0.part"), old, true},
      {cloud / (".T2.txt.tmp" + d + "_3"), old, true},
      {yun / (".T3." + d + "-0.part"), now, false},            // fresh: its writer may live elsewhere
      {cloud / (".T4.txt.tmp" + d + "_0"), now, false},
      {yun / (".T5." + d + "-1.part"), almost, false},         // not quite old enough
      {yun / (".T6." + live + "-0.part"), old, false},         // its writer runs
      {yun / ("T7." + d + "-0.part"), old, false},             // no writer's temporary name
  };
  for (const auto& c : cases) {
    WriteFile(c.path, "<data>half");
    fs::last_write_time(c.path, c.written);
  }
  Start();
  for (const auto& c : cases)
    if (c.removed) EXPECT_TRUE(WaitFor([&] { return !fs::exists(c.path); })) << c.path;
  for (const auto& c : cases)
    if (!c.removed) EXPECT_TRUE(fs::exists(c.path)) << c.path;
}

}  // namespace
