// The ERP port of the staged main program, attacked by plain TCP clients on loopback: requests
// that name the program's own records or what is no plain file, senders that trickle from eight
// addresses and connect again when closed, clients that half-close or end without a line end, a
// client that gives up while the program is stalled and sends its job again, and the address the
// port listens on (the README's example as written). The invariants: no request deletes, truncates
// or sends away a file of the installation or anything that is not a regular file; a client that
// sends its request at once or at a client's pace is served while slow senders flood every place;
// every client the port allows is served; a serial is issued once and its client is told so, never
// "-1 开具文件不存在" for an invoice that was issued.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include "ErpClient.h"
#include "IssueRun.h"

using namespace e2e;

namespace {

// A connection from one loopback address to another; -1 when refused.
int ConnectFromTo(const char* from, const char* to, int port) { return erp_test::Connect(port, from, to); }

// What a file is, to tell that a request left it exactly as it was: the same file (not deleted,
// replaced or made another kind), and for a file that only the test touches, the same size, time
// and content. The program's own records may grow meanwhile through its own work.
std::string Snapshot(const fs::path& p, bool own) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  std::string s = std::to_string(st.st_ino) + "/" + std::to_string(st.st_mode);
  if (own) return s;
  s += "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
       std::to_string(st.st_mtim.tv_nsec);
  if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) s += "/" + ReadFile(p);
  return s;
}
off_t SizeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

class ErpPortRun : public IssueRun {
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
  // A result document the cloud accepts, and an upload document.
  static std::string PushDocument(const std::string& serial) {
    return "<returncode>0</returncode><returnmsg>开具成功</returnmsg><fpqqlsh>" + serial + "</fpqqlsh>";
  }
  static std::string UploadDocument(const std::string& serial) {
    return "<REQUEST_COMMON_FPSC><FPQQLSH>" + serial + "</FPQQLSH></REQUEST_COMMON_FPSC>";
  }
  int CloudSends() const { return cloud_.Count("pushInvoiceData") + cloud_.Count("/upload"); }
  static std::string FilekpOk() {
    return "<business><id>filekp</id><result>0</result><errormsg></errormsg></business>";
  }
};

// Every id that names a file, against each file of the installation and each thing that is no
// plain file: the reply says why, the file is as it was, the disk is not asked and nothing goes
// to the cloud; the program keeps serving.
TEST_F(ErpPortRun, NamedFilesOfTheInstallationOrNoPlainFileAreRefusedAndLeftAsTheyWere) {
  Start();
  ASSERT_TRUE(Send("OWN1"));  // the ledger, the row and the result file exist from here on
  ASSERT_TRUE(Settled()) << WaitingText();
  const int issuedBefore = Calls("FPKJ");

  const fs::path app = tree_.App();
  const fs::path data = tree_.Root() / "data";
  std::vector<fs::path> own = {data / "issued.ledger", data / "data3.db", app / "Tollvane.INI"};
  // Every lock of the running program (the instance lock, the INI locks, the disk's lock) and the
  // MQTT journal, whatever their names are in this build.
  for (const fs::path& folder : {tree_.Run(), app, data})
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (it->is_regular_file() && (name.ends_with(".lock") || it->path().string().find("mqtt") != std::string::npos))
        own.push_back(it->path());
    }
  ASSERT_GT(own.size(), 4u);
  const bool instanceLock = std::any_of(own.begin(), own.end(), [&](const fs::path& p) {
    return p.string().starts_with(tree_.Run().string());
  });
  EXPECT_TRUE(instanceLock) << "no lock file of the running program found in " << tree_.Run();

  // What is no plain job file, in the ERP program's own folder.
  const fs::path fifo = Client() / "fifo.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = Client() / "zero.txt";
  fs::create_symlink("/dev/zero", zero);
  const fs::path swapped = Client() / "swapped.txt";  // a job file swapped for a link to the ledger
  WriteFile(swapped, "<data>" + Base64Encode(Request("SWAP1")) + "</data>\r\n");
  fs::remove(swapped);
  fs::create_symlink(data / "issued.ledger", swapped);
  const fs::path sparse = Client() / "sparse.txt";
  {
    std::ofstream out(sparse, std::ios::binary);
    out.seekp((1LL << 30) - 1);
    out.put('x');
  }
  const fs::path folder = Client() / "folder.txt";
  fs::create_directories(folder);

  struct Case {
    fs::path path;
    std::string why;
    bool own = false;
  };
  std::vector<Case> cases;
  for (const fs::path& p : own) cases.push_back({p, "是本程序自己的文件", true});
  cases.push_back({fifo, "不是普通文件"});
  cases.push_back({zero, "是符号链接"});
  cases.push_back({"/dev/zero", "不是普通文件"});
  cases.push_back({swapped, "是符号链接"});
  cases.push_back({sparse, "超过"});
  cases.push_back({folder, "不是普通文件"});

  for (const auto& c : cases) {
    for (const std::string id : {"filekp", "PushDzfpData", "DZFPUpload_SKP"}) {
      SCOPED_TRACE(id + " " + c.path.string());
      const std::string before = Snapshot(c.path, c.own);
      const off_t sizeBefore = SizeOf(c.path);
      const int sendsBefore = CloudSends();
      std::string filedata;
      if (id == "PushDzfpData") filedata = PushDocument("OWN1");
      if (id == "DZFPUpload_SKP") filedata = UploadDocument("OWN1");
      const std::string reply = Ask(FileRequest(id, c.path, filedata));
      EXPECT_NE(reply.find("<result>-1</result>"), std::string::npos) << reply;
      EXPECT_NE(reply.find("文件名无效"), std::string::npos) << reply;
      // A file of the stage copied by a hard link is refused for its second name before its place.
      EXPECT_TRUE(reply.find(c.why) != std::string::npos || (c.own && reply.find("有多个文件名") != std::string::npos))
          << reply;
      EXPECT_EQ(Snapshot(c.path, c.own), before);
      EXPECT_GE(SizeOf(c.path), sizeBefore);
      EXPECT_EQ(CloudSends(), sendsBefore);
    }
  }
  EXPECT_EQ(Calls("FPKJ"), issuedBefore);
  EXPECT_TRUE(run_->Running());

  // An empty file that is no job file (no ".txt") is nobody's request: kept, nothing pushed.
  const fs::path marker = Client() / "disk.lock";
  WriteFile(marker, "");
  const int pushesBefore = cloud_.Count("pushInvoiceData");
  EXPECT_NE(Ask(FileRequest("filekp", marker)).find("开具文件为空"), std::string::npos);
  EXPECT_TRUE(fs::exists(marker));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the push worker's turn (400 ms)
  EXPECT_EQ(cloud_.Count("pushInvoiceData"), pushesBefore);

  // The ERP program's own files are still served: a job, a push and an upload, each consumed.
  ASSERT_TRUE(Send("OWN2"));
  EXPECT_EQ(Calls("FPKJ"), issuedBefore + 1);
  const fs::path push = Client() / "push.txt";
  WriteFile(push, "kept until pushed");
  EXPECT_EQ(Ask(FileRequest("PushDzfpData", push, PushDocument("OWN2"))),
            "<business><id>PushDzfpData</id><result>0</result><errormsg></errormsg></business>");
  EXPECT_FALSE(fs::exists(push));
  const fs::path upload = Client() / "upload.txt";
  WriteFile(upload, UploadDocument("OWN2"));
  EXPECT_EQ(Ask(FileRequest("DZFPUpload_SKP", upload)),
            "<business><id>DZFPUpload_SKP</id><result>0</result><errormsg></errormsg></business>");
  EXPECT_FALSE(fs::exists(upload));
}

// 64 connections from eight addresses (127.0.0.2 to .9), each sending a byte every two seconds and
// connecting again the moment it is closed, hold every place of the service. A client that sends
// its request at once is served each time, and so are clients that send at a client's pace while
// the flood goes on: a request in five pieces over three seconds, and one of 16 KB over eight.
TEST_F(ErpPortRun, TricklingSendersFromEightAddressesDoNotKeepOutAValidClient) {
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::atomic<int> connected{0};
  auto trickle = std::async(std::launch::async, [&] {
    std::vector<std::pair<std::string, int>> conns;
    for (int a = 2; a <= 9; ++a)
      for (int i = 0; i < 8; ++i) {
        const std::string from = "127.0.0." + std::to_string(a);
        conns.emplace_back(from, ConnectFromTo(from.c_str(), "127.0.0.1", erpPort_));
        if (conns.back().second >= 0) ++connected;
      }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    auto nextByte = std::chrono::steady_clock::now();
    std::vector<pollfd> fds(conns.size());
    while (!stop && std::chrono::steady_clock::now() < end) {
      const bool byteDue = std::chrono::steady_clock::now() >= nextByte;
      if (byteDue) nextByte += std::chrono::seconds(2);
      for (std::size_t i = 0; i < conns.size(); ++i) {
        auto& [from, fd] = conns[i];
        bool closed = fd < 0;
        if (!closed && byteDue) closed = ::send(fd, "<", 1, MSG_NOSIGNAL) != 1;
        if (closed) {
          if (fd >= 0) ::close(fd);
          fd = ConnectFromTo(from.c_str(), "127.0.0.1", erpPort_);
          ++reconnects;
        }
        fds[i] = {fd, POLLIN, 0};
      }
      // A connection the service answers or closes is made again at once.
      if (::poll(fds.data(), fds.size(), 100) > 0)
        for (std::size_t i = 0; i < conns.size(); ++i)
          if (fds[i].revents != 0 && conns[i].second >= 0) {
            ::close(conns[i].second);
            conns[i].second = ConnectFromTo(conns[i].first.c_str(), "127.0.0.1", erpPort_);
            ++reconnects;
          }
    }
    for (auto& [from, fd] : conns)
      if (fd >= 0) ::close(fd);
  });
  // A failed assertion ends the flood too (the future waits for it).
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop = true; }
  } stopOnExit{stop};
  std::this_thread::sleep_for(std::chrono::seconds(3));  // every place is taken by now
  EXPECT_EQ(connected.load(), 64);

  for (int i = 1; i <= 4; ++i) {
    const std::string serial = "TRK" + std::to_string(i);
    const auto began = std::chrono::steady_clock::now();
    const auto reply = Exchange(erpPort_, Gbk("<business><id>filekp</id><filename>" + Job(serial).string() +
                                              "</filename></business>"));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->find("<result>0</result>"), std::string::npos) << *reply;
    std::printf("valid client %d served in %lld ms under 64 trickling connections\n", i, static_cast<long long>(ms));
  }

  // Requests sent in pieces at a client's pace: five pieces over three seconds, and 16 KB (padding
  // lines the dispatcher does not read) in 16 pieces over eight seconds.
  struct Paced {
    std::string serial;
    std::size_t pieces;
    std::chrono::milliseconds gap;
    std::size_t padding;
  };
  const std::vector<Paced> paced = {{"TRK8", 5, std::chrono::milliseconds(750), 0},
                                    {"TRK9", 16, std::chrono::milliseconds(530), 16 * 1024}};
  for (const auto& c : paced) {
    SCOPED_TRACE(c.serial);
    std::string whole = "<business><id>filekp</id><filename>" + Job(c.serial).string() + "</filename>\r\n";
    while (whole.size() < c.padding) whole += "   <pad>" + std::string(1000, 'x') + "</pad>\r\n";
    whole = Gbk(whole + "</business>\r\n");
    const int fd = ConnectFromTo("127.0.0.1", "127.0.0.1", erpPort_);
    ASSERT_GE(fd, 0);
    const std::size_t piece = (whole.size() + c.pieces - 1) / c.pieces;
    for (std::size_t at = 0; at < whole.size(); at += piece) {
      if (at > 0) std::this_thread::sleep_for(c.gap);
      ASSERT_TRUE(plat::SendAll(fd, whole.substr(at, piece))) << "closed after " << at << " bytes";
    }
    const auto reply = erp_test::ReadToEnd(fd);
    ::close(fd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(plat::GbkToUtf8(*reply), FilekpOk());
  }
  stop = true;
  trickle.get();
  EXPECT_EQ(Calls("FPKJ"), 6);
  std::printf("trickling connections made again after being closed: %d\n", reconnects.load());
}

// The clients the port allows are served, each once, and their job consumed (the reply reached
// them): one that shuts its sending side right after its request (as nc -N does), one that does so
// while its request is dispatched (the disk takes three seconds), and one whose last line holds
// the end tag without a line end, ended by a half-close or by falling silent.
TEST_F(ErpPortRun, ClientsThatHalfCloseOrEndWithoutALineEndAreServed) {
  SetIni(tree_.App() / "Tollvane.INI", "SETTING", "erpidle", "2");
  Start();
  enum class End { HalfClose, HalfCloseWhileDispatched, Silence };
  struct Case {
    std::string name;
    bool lineEnd;
    End end;
  };
  const std::vector<Case> cases = {
      {"half-close right after sending", true, End::HalfClose},
      {"half-close while the request is dispatched", true, End::HalfCloseWhileDispatched},
      {"end tag without a line end, then half-close", false, End::HalfClose},
      {"end tag without a line end, then silence", false, End::Silence},
  };
  int issued = Calls("FPKJ");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path job = Job("HALF" + std::to_string(++n));
    if (c.end == End::HalfCloseWhileDispatched) {
      skpsim::Fault slow;
      slow.ids = {"FPKJ"};
      slow.kind = "delay";
      slow.delayMs = 3000;
      Fault(slow);
    }
    std::string request = Gbk("<business><id>filekp</id><filename>" + job.string() + "</filename></business>");
    if (c.lineEnd) request += "\r\n";
    const int fd = ConnectFromTo("127.0.0.1", "127.0.0.1", erpPort_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(plat::SendAll(fd, request));
    // The request is read and handed over when the day log shows it; the disk then takes 3 s.
    if (c.end == End::HalfCloseWhileDispatched)
      ASSERT_TRUE(WaitFor([&] { return DayLog().find(job.string()) != std::string::npos; }, std::chrono::seconds(30)));
    if (c.end != End::Silence) ::shutdown(fd, SHUT_WR);
    const auto reply = erp_test::ReadToEnd(fd);
    ::close(fd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(plat::GbkToUtf8(*reply), FilekpOk());
    EXPECT_EQ(Calls("FPKJ"), ++issued);
    EXPECT_FALSE(fs::exists(job));
  }
  const std::string log = DayLog();
  EXPECT_EQ(log.find("ERP回复未送达"), std::string::npos) << log;
  EXPECT_EQ(log.find("请求不执行"), std::string::npos) << log;
  EXPECT_EQ(log.find("请求没有</business>"), std::string::npos) << log;
}

// The program stalls (stopped, or its disk slow) while an ERP program waits; the ERP program gives
// up (closes) and sends the same job file again. A client that let go of its socket before its
// request was carried out cannot be told by the system any more: its request may name only the job
// folders, and a file of its own folder is left alone. A request carried out while its client was
// still there has its reply not reach it when the client closes meanwhile, so its job file stays;
// the client that waits is told the truth about its serial: issued once, never "开具文件不存在".
TEST_F(ErpPortRun, AClientThatGaveUpIsNotAnsweredInPlaceOfTheOneThatWaits) {
  Start();
  const int pid = ProgramPid(tree_.App());
  ASSERT_GT(pid, 0);
  // The job file is written once: a job that vanished must show as such.
  auto request = [&](const std::string& serial) {
    return Gbk("<business><id>filekp</id><filename>" + (Client() / (serial + ".txt")).string() +
               "</filename></business>\r\n");
  };
  auto giveUpAfter = [&](const std::string& serial, std::chrono::milliseconds wait) {
    Job(serial);
    const int fd = ConnectFromTo("127.0.0.1", "127.0.0.1", erpPort_);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(plat::SendAll(fd, request(serial)));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(wait.count())), 0);  // no reply in time: it gives up
    ::close(fd);
  };
  auto finalAnswer = [&](const std::string& serial) {
    std::string reply;
    for (int i = 0; i < 100; ++i) {
      reply = Exchange(erpPort_, request(serial)).value_or("");
      if (reply.find("服务正忙") == std::string::npos && reply.find("<result>4</result>") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return reply;
  };

  // Stopped before the requests are read: on resume the requests of the clients that left are
  // refused (their senders cannot be told), and the one that waits is issued; only once its reply
  // arrived is the job file gone.
  ::kill(pid, SIGSTOP);
  // Every thread stopped before the clients connect: a loaded machine may let the acceptor run on
  // for a moment after the signal.
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
    }
    return !ec;
  }, std::chrono::seconds(30)));
  giveUpAfter("STALL1", std::chrono::milliseconds(1500));
  giveUpAfter("STALL1", std::chrono::milliseconds(1000));
  auto waiting = std::async(std::launch::async, [&] { return Exchange(erpPort_, request("STALL1")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(pid, SIGCONT);
  const auto reply = waiting.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find("<result>0</result>"), std::string::npos) << *reply;
  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_FALSE(fs::exists(Client() / "STALL1.txt"));
  // The log says what became of the job: refused to the senders that could not be told, deleted
  // once the reply reached the one that waited.
  std::string log = DayLog();
  const std::string stall1 = (Client() / "STALL1.txt").string();
  EXPECT_NE(log.find(stall1 + " (发送方的账户无法确定"), std::string::npos) << log;
  EXPECT_NE(log.find("本地文件开票成功，回复送达后删除本地缓存(delfile)" + stall1), std::string::npos) << log;
  EXPECT_EQ(log.find("本地文件开票成功，删除本地缓存(delfile)" + stall1), std::string::npos) << log;
  EXPECT_NE(log.find("ERP回复已送达，开具文件已删除:" + stall1), std::string::npos) << log;

  // Stalled inside the issue (the disk takes 4 s): the first client leaves before its invoice is
  // issued; the invoice is issued once, and the job sent again is answered with that invoice.
  skpsim::Fault slow;
  slow.ids = {"FPKJ"};
  slow.kind = "delay";
  slow.delayMs = 4000;
  Fault(slow);
  giveUpAfter("STALL2", std::chrono::milliseconds(1500));
  const std::string answer = finalAnswer("STALL2");
  EXPECT_EQ(answer.find("开具文件不存在"), std::string::npos) << answer;
  EXPECT_TRUE(answer.find("<result>0</result>") != std::string::npos ||
              answer.find("该流水号已开具发票，发票代码:") != std::string::npos)
      << answer;
  EXPECT_EQ(Calls("FPKJ"), 2);
  EXPECT_FALSE(fs::exists(Client() / "STALL2.txt"));
  EXPECT_EQ(Calls("FPKJ"), 2);
  // Kept while no reply arrived, deleted once one did.
  log = DayLog();
  const std::string stall2 = (Client() / "STALL2.txt").string();
  EXPECT_NE(log.find("ERP回复未送达，开具文件保留:" + stall2), std::string::npos) << log;
  EXPECT_NE(log.find("ERP回复已送达，开具文件已删除:" + stall2), std::string::npos) << log;
}

// The port listens on loopback unless erpbind names another address; 0.0.0.0 opens it to all.
TEST_F(ErpPortRun, ThePortListensOnLoopbackUnlessTheSettingNamesAnAddress) {
  const fs::path ini = tree_.App() / "Tollvane.INI";
  struct Case {
    std::string bind;  // "" : not set
    std::set<std::string> open;
  };
  const std::vector<Case> cases = {
      {"", {"127.0.0.1"}},
      {"127.0.0.3", {"127.0.0.3"}},
      {"0.0.0.0", {"127.0.0.1", "127.0.0.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("erpbind=" + c.bind);
    if (!c.bind.empty()) SetIni(ini, "SETTING", "erpbind", c.bind);
    run_ = std::make_unique<ProgramRun>(tree_, true);
    ASSERT_TRUE(run_->Start());
    const std::string first = *c.open.begin();
    ASSERT_TRUE(WaitFor([&] {
      const int fd = ConnectFromTo("127.0.0.1", first.c_str(), erpPort_);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }, std::chrono::seconds(30)));
    for (const std::string to : {"127.0.0.1", "127.0.0.3"}) {
      const int fd = ConnectFromTo("127.0.0.1", to.c_str(), erpPort_);
      EXPECT_EQ(fd >= 0, c.open.count(to) == 1) << to;
      if (fd >= 0) ::close(fd);
    }
    Kill();
  }
}

// The README's erpbind example, taken from the README and put into the program INI as written:
// the port opens on the address it names and no box says it cannot. Written with its comment after
// the value instead, the comment is part of the value (the INI keeps it, as Windows profile files
// do): the box says why once, in the program's own words.
TEST_F(ErpPortRun, TheReadmeErpbindExampleWorksAsWritten) {
  const std::string readme = ReadFile(fs::path(TV_SOURCE_DIR) / "README.md");
  const std::size_t key = readme.find("\nerpbind=");
  ASSERT_NE(key, std::string::npos) << "no erpbind example in the README";
  const std::size_t fence = readme.rfind("```", key);
  ASSERT_NE(fence, std::string::npos);
  const std::size_t from = readme.find('\n', fence) + 1;
  const std::size_t to = readme.find("```", key);
  ASSERT_NE(to, std::string::npos);
  const std::string block = readme.substr(from, to - from);
  const std::size_t valueAt = key + std::string("\nerpbind=").size();
  const std::string bind = TrimText(readme.substr(valueAt, readme.find('\n', valueAt) - valueAt));
  ASSERT_TRUE(bind.starts_with("127.")) << "the example names an address this test may bind: " << bind;

  // After the fixture's own [SETTING] lines: the first of a key read wins, so the fixture's free port
  // stays and the example's erpbind is the one read.
  const fs::path ini = tree_.App() / "Tollvane.INI";
  const std::string before = ReadFile(ini);
  WriteFile(ini, before + "\r\n" + Gbk(block));
  Start();
  const int fd = ConnectFromTo("127.0.0.1", bind.c_str(), erpPort_);
  EXPECT_GE(fd, 0) << "the port is not open on " << bind;
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(run_->BoxText().find("无法打开"), std::string::npos) << run_->BoxText();
  Kill();

  // The comment after the value: the port stays shut, and the box names the reason once.
  WriteFile(ini, before + "\r\n[SETTING]\r\nerpbind=" + bind + "     ; the one local address to listen on\r\n");
  run_ = std::make_unique<ProgramRun>(tree_, true);
  ASSERT_TRUE(run_->Start());
  ASSERT_TRUE(WaitFor([&] { return run_->BoxText().find("无法打开") != std::string::npos; }, std::chrono::seconds(30)))
      << run_->Output();
  const std::string box = run_->BoxText();
  EXPECT_NE(box.find("开票服务端口" + std::to_string(erpPort_) + "无法打开：ERP服务地址(erpbind)无效：" + bind +
                     "     ; the one local address to listen on(注释须单独成行)"),
            std::string::npos)
      << box;
  EXPECT_EQ(box.find("无法打开"), box.rfind("无法打开")) << box;
  EXPECT_FALSE(PortOpen());
  // The day log says it in the program's own words only.
  const std::string log = DayLog();
  EXPECT_NE(log.find("ERP服务未启动，自动开票未开始：ERP服务地址(erpbind)无效：" + bind), std::string::npos) << log;
  EXPECT_EQ(log.find("not started"), std::string::npos) << log;
}

}  // namespace
