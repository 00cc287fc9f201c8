// End to end over loopback: a request goes through the socket, the GUI thread's dispatcher and the
// simulated disk, and its reply comes back byte for byte on its own connection.
#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "ErpTestSupport.h"
#include "InvoiceDocs.h"
#include "LogFile.h"

namespace erp_test {
namespace {

using ErpService_ = ErpTest;

TEST_F(ErpService_, FilekpIssuesTheJobFileAndAnswersOnTheSocket) {
  Start();
  const fs::path job = Job("TV20240315000001");

  // The request comes in indented lines with CR LF; the lines are joined into one text up to the
  // line that holds "</business>", with what follows on that line; later lines are not read.
  const auto reply = Ask(Gbk("<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<business>\r\n   <id>filekp</id>\r\n\t<filename>" +
                             job.string() + "</filename>\n  </business> <!-- 结束 -->  \r\n<id>sendheart</id>\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, FilekpReply(0));

  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_EQ(Rows("C_FPQQLSH = 'TV20240315000001'"), 1);
  EXPECT_TRUE(fs::exists(SkFile("TV20240315000001")));
  EXPECT_FALSE(fs::exists(job));
  EXPECT_FALSE(ctx_.m_busy);

  const std::string log = DayLog();
  const std::string joined = "<?xml version=\"1.0\" encoding=\"GBK\"?><business><id>filekp</id><filename>" +
                             job.string() + "</filename></business> <!-- 结束 -->";
  EXPECT_NE(log.find("输入： \r\n" + joined + "\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("输出： \r\n" + skpsim::GbkToUtf8Lossy(FilekpReply(0)) + "\r\n"), std::string::npos) << log;
}

TEST_F(ErpService_, FilekpCasesOfTheJobStep) {
  Start();
  // A serial number already issued: the second file goes without a disk call, and the client
  // learns that its invoice exists and which it is.
  ASSERT_EQ(Ask(FilekpRequest(Job("DUP7").string())), FilekpReply(0));
  const fs::path again = Job("DUP7", "DUP7-again");
  EXPECT_EQ(Ask(FilekpRequest(again.string())),
            FilekpReply(-1, "该流水号已开具发票，发票代码:050003521100,发票号码:00000001"));
  EXPECT_FALSE(fs::exists(again));
  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_EQ(Rows(), 1);

  // A queued file without payload is answered as a failure that says why, without a disk call; it
  // is reported to the cloud and leaves yun_file, so that no scan takes it again.
  const fs::path bare = YunFile("BARE1.txt");
  WriteFile(bare, "nothing to issue here\r\n");
  EXPECT_EQ(Ask(FilekpRequest(bare.string())), FilekpReply(-1, "开具文件无法读取或解析：没有开票数据(data)"));
  EXPECT_FALSE(fs::exists(bare));
  EXPECT_TRUE(fs::exists(YunFile("bad") / "BARE1.txt"));
  EXPECT_TRUE(fs::exists(fs::path(ctx_.m_uploadCloudPath) / "BARE1.txt"));
  EXPECT_EQ(Calls("FPKJ"), 1);

  // Both attempts refused by the disk: -99, the job goes, the result file stays for the upload.
  AddFault("FPKJ", "refuse", "发票数据校验失败", 2, "3");
  const fs::path refused = Job("REF1");
  EXPECT_EQ(Ask(FilekpRequest(refused.string())), FilekpReply(-99));
  EXPECT_FALSE(fs::exists(refused));
  EXPECT_TRUE(fs::exists(SkFile("REF1")));
}

// The job file's name is the ERP program's: any name of a regular file is issued, in UTF-8 as in
// GBK; a missing file gets the issuer's answer; links and what is no regular file are refused.
TEST_F(ErpService_, FilekpTakesTheFileTheErpProgramNames) {
  Start();
  const std::string note = "<!-- 三号桌 -->\r\n";  // three characters: no GBK reading in UTF-8
  const fs::path folder = root_ / "jobs.txt";
  fs::create_directories(folder);
  const fs::path target = Job("LINK1");
  fs::create_symlink(target, root_ / "link.txt");
  struct Case {
    std::string name;
    fs::path path;
    std::string content;  // written unless empty
    std::string reply;
    bool issued;
  };
  const std::vector<Case> cases = {
      {"no extension, blanks and Chinese", YunFile("发票 请求 一"), JobContent(FixtureRequest("NAME1")), FilekpReply(0), true},
      {"another extension", YunFile("NAME2.dat"), JobContent(FixtureRequest("NAME2")), FilekpReply(0), true},
      {"UTF-8 without byte-order mark", YunFile("UTF1.txt"), note + JobContent(FixtureRequest("UTF1")), FilekpReply(0), true},
      {"GBK", YunFile("GBK1.txt"), Gbk(note) + JobContent(FixtureRequest("GBK1")), FilekpReply(0), true},
      {"missing", root_ / "nothere", "", FilekpReply(-1, "开具文件不存在"), false},
      {"folder", folder, "", FilekpReply(-1, "文件名无效：" + folder.string() + " ,不是普通文件"), false},
      {"symbolic link", root_ / "link.txt", "", FilekpReply(-1, "文件名无效：" + (root_ / "link.txt").string() + " ,是符号链接"), false},
  };
  int issued = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) WriteFile(c.path, c.content);
    EXPECT_EQ(Ask(FilekpRequest(c.path.string())), c.reply);
    if (c.issued) {
      ++issued;
      EXPECT_FALSE(fs::exists(c.path));
    }
    EXPECT_EQ(Calls("FPKJ"), issued);
  }
  EXPECT_EQ(Rows(), 4);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(root_ / "link.txt"));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(Files(ctx_.m_uploadCloudPath).empty());

  // An empty file is an empty job only under a job file's name (".txt"): anything else that is
  // empty (a lock, a marker of another program) is nobody's request and stays as it is.
  const fs::path marker = YunFile("空 请求");
  WriteFile(marker, "");
  EXPECT_EQ(Ask(FilekpRequest(marker.string())), FilekpReply(-1, "开具文件为空"));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(Files(ctx_.m_uploadCloudPath).empty());
  const fs::path empty = YunFile("空 请求.txt");
  WriteFile(empty, "");
  EXPECT_EQ(Ask(FilekpRequest(empty.string())), FilekpReply(-1, "接受到的开票文件为空"));
  EXPECT_FALSE(fs::exists(empty));
  ASSERT_EQ(Files(ctx_.m_uploadCloudPath), std::vector<std::string>{"空 请求.txt"});
  const std::string pushed = skpsim::GbkToUtf8Lossy(ReadFile(fs::path(ctx_.m_uploadCloudPath) / "空 请求.txt"));
  EXPECT_NE(pushed.find("<fpqqlsh>空 请求</fpqqlsh>"), std::string::npos) << pushed;
}

TEST_F(ErpService_, OpapiPassesRawRequestsThrough) {
  Start();
  const std::string raw026 = Data("golden_fpkj_request.txt");
  auto reply = Ask(OpapiRequest(raw026));
  ASSERT_TRUE(reply);
  ASSERT_EQ(Calls("FPKJ"), 1);
  const std::string answer026 = Journal().back().answer;
  ASSERT_EQ(Tag(answer026, "returncode"), "0");
  // 026: the short FPKJ result document made from the disk's answer.
  EXPECT_EQ(*reply, Gbk(MakeFPKJShortResult(answer026, "", "", "")));
  EXPECT_EQ(Tag(skpsim::GbkToUtf8Lossy(*reply), "fphm"), Tag(answer026, "fphm"));

  // 028: the disk's own answer, as it is.
  std::string raw028 = raw026;
  raw028.replace(raw028.find("<fplxdm>026</fplxdm>"), 20, "<fplxdm>028</fplxdm>");
  reply = Ask(OpapiRequest(raw028));
  ASSERT_TRUE(reply);
  ASSERT_EQ(Calls("FPKJ"), 2);
  EXPECT_EQ(Tag(Journal().back().request, "fplxdm"), "028");
  EXPECT_EQ(*reply, Gbk(Journal().back().answer));
  EXPECT_NE(reply->find("<returncode>"), std::string::npos);

  // Text that is no Base64: nothing reaches the disk, the reply is empty.
  reply = Ask(Request("opapi", "<filename>这不是Base64文本!!!</filename>"));
  EXPECT_EQ(reply, std::string());
  EXPECT_EQ(Calls("FPKJ") + Calls("GPXXCX"), 4) << "only the two issues and the queries before them";
  EXPECT_NE(DayLog().find("opapi catch error:"), std::string::npos);

  // The disk passwords of the raw request never reach the day log, not even in Base64: the logged
  // request carries the raw request with its passwords masked.
  const std::string log = DayLog();
  EXPECT_EQ(log.find("88888888"), std::string::npos);
  EXPECT_EQ(log.find("12345678"), std::string::npos);
  const std::string opening = "<id>opapi</id><filename>";
  const size_t at = log.find(opening);
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + opening.size();
  const std::string logged = Base64Decode(log.substr(from, log.find("</filename>", from) - from));
  EXPECT_NE(logged.find("<skpkl>******</skpkl>"), std::string::npos) << logged;
  EXPECT_NE(logged.find("<keypwd>******</keypwd>"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("88888888"), std::string::npos);
}

// sendheart and skupload have no reply; an id the service does not know, and a request without
// an id, are told so in the form of the other error replies.
TEST_F(ErpService_, IdsWithoutAReplyAndUnknownIds) {
  std::atomic<int> uploads{0};
  Start();
  ErpDispatchHooks hooks;
  hooks.startSkUpload = [&] { ++uploads; };
  service_->SetDispatchHooks(hooks);
  const std::vector<std::pair<std::string, std::string>> requests = {
      {Request("sendheart", "<time>2024-03-15 10:11:12</time>"), ""},
      {Request("skupload"), ""},
      {Request("FILEKP", "<filename>x.txt</filename>"), Gbk(kErpUnknownId)},  // ids compare case-sensitively
      {Request("nosuchid"), Gbk(kErpUnknownId)},
      {Request(""), Gbk(kErpNoId)},
      {Gbk("<business><filename>a.txt</filename></business>\n"), Gbk(kErpNoId)},  // no id at all
  };
  for (const auto& [request, reply] : requests) {
    SCOPED_TRACE(request);
    EXPECT_EQ(Ask(request), reply);
  }
  EXPECT_EQ(uploads, 1);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(ErpService_, ASecondConnectionDuringASlowDispatchIsAnsweredBusy) {
  Start();
  SlowNextIssue(2500);
  const fs::path job = Job("SLOW1");
  const int port = service_->Port();
  const std::string first = FilekpRequest(job.string());
  auto a = std::async(std::launch::async, [&] { return Exchange(port, first); });
  // The dispatch of the first request is running on the GUI thread (it blocks there); the second
  // connection asks from another thread.
  std::optional<std::string> second;
  std::thread watcher([&] {
    while (!ctx_.m_busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    second = Exchange(port, FilekpRequest(Job("SLOW2").string()));
  });
  ASSERT_TRUE(PumpUntil([&] { return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  watcher.join();

  EXPECT_EQ(a.get(), FilekpReply(0));
  EXPECT_EQ(second, Gbk("ERR:(-1)服务正忙"));
  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_TRUE(fs::exists(YunFile("SLOW2.txt")));  // untouched, for a later request
  EXPECT_FALSE(ctx_.m_busy);
}

// Clients that leave while their request is dispatched, once with a plain close and once with a
// reset: the invoice is issued once, the reply written into the closed connection is lost without
// harm (the job file stays, and sent again it is told the serial was issued), and the service goes
// on to serve the next client.
TEST_F(ErpService_, AClientThatLeavesDuringItsDispatchDoesNotHoldUpTheNext) {
  Start();
  const int port = service_->Port();
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    const std::string serial = reset ? "GONE2" : "GONE1";
    SlowNextIssue(800);
    const int calls = Calls("FPKJ");
    const std::string request = FilekpRequest(Job(serial).string());
    std::thread client([&] {
      const int fd = Connect(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, request));
      while (!ctx_.m_busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (reset) {
        const linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
      ::close(fd);
    });
    ASSERT_TRUE(PumpUntil([&] { return Calls("FPKJ") == calls + 1 && !ctx_.m_busy; }));
    client.join();
    EXPECT_TRUE(PumpUntil([&] { return service_->GetCounters().open == 0; }));
    EXPECT_EQ(Rows("C_FPQQLSH = '" + serial + "'"), 1);
    const fs::path kept = YunFile(serial + ".txt");
    EXPECT_TRUE(fs::exists(kept));
    const auto again = Ask(FilekpRequest(kept.string()));
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(skpsim::GbkToUtf8Lossy(*again).find("<result>-1</result><errormsg>该流水号已开具发票"), std::string::npos)
        << skpsim::GbkToUtf8Lossy(*again);
    EXPECT_FALSE(fs::exists(kept));

    const fs::path next = Job(serial + "N");
    EXPECT_EQ(Ask(FilekpRequest(next.string())), FilekpReply(0));
    EXPECT_FALSE(fs::exists(next));
  }
}

// A client that retries at once when it is told "busy" must not cost the program a thread per
// attempt: the busy replies come from the thread that accepts, also while their clients hold the
// connections open after the reply.
TEST_F(ErpService_, BusyRepliesDuringADispatchTakeNoThreadEach) {
  Start();
  SlowNextIssue(3000);
  const int port = service_->Port();
  const std::string first = FilekpRequest(Job("SLOW1").string());
  auto a = std::async(std::launch::async, [&] { return Exchange(port, first); });
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  constexpr int kClients = 40;
  std::size_t before = 0, during = 0;
  std::vector<std::optional<std::string>> replies;
  std::thread watcher([&] {
    while (!ctx_.m_busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    before = threads();
    std::vector<int> open;
    for (int i = 0; i < kClients; ++i) {
      const int fd = erp_test::Connect(port);
      if (fd < 0) continue;
      erp_test::SendAll(fd, FilekpRequest(Job("BUSY" + std::to_string(i)).string()));
      replies.push_back(erp_test::ReadToEnd(fd));
      open.push_back(fd);  // kept open after the reply
    }
    during = threads();
    for (int fd : open) ::close(fd);
  });
  ASSERT_TRUE(PumpUntil([&] { return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  watcher.join();

  EXPECT_EQ(a.get(), FilekpReply(0));
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kClients));
  for (const auto& r : replies) EXPECT_EQ(r, Gbk("ERR:(-1)服务正忙"));
  EXPECT_LT(during, before + 5) << "threads before " << before << ", with the busy clients " << during;
  EXPECT_GE(service_->GetCounters().busy, kClients);
  EXPECT_EQ(Calls("FPKJ"), 1);
}

// A busy connection is closed at once only when all the client sent has been read: a close over
// unread bytes resets the connection, and the reset can destroy the reply before the client reads
// it. However the client sends (at once, in pieces with pauses, a request larger than one read,
// nothing until the reply came), it reads the whole busy reply and a plain end.
TEST_F(ErpService_, BusyRepliesReachClientsHoweverTheySend) {
  Start();
  SlowNextIssue(5000);
  const int port = service_->Port();
  const std::string request = FilekpRequest(Job("BUSYKIND").string());
  std::string large = Gbk("<business>\r\n<id>filekp</id>\r\n");
  while (large.size() < 200000) large += Gbk("   <pad>" + std::string(100, 'x') + "</pad>\r\n");
  large += Gbk("</business>\r\n");
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  const auto SendInTwo = [&](int fd, std::size_t cut) -> std::optional<std::string> {
    if (!erp_test::SendAll(fd, request.substr(0, cut))) return std::nullopt;
    pause();
    if (!erp_test::SendAll(fd, request.substr(cut))) return std::nullopt;
    return erp_test::ReadToEnd(fd);
  };
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(int fd)> talk;
  };
  const std::vector<Case> cases = {
      {"whole request at once", [&](int fd) { return erp_test::SendAll(fd, request) ? erp_test::ReadToEnd(fd) : std::nullopt; }},
      {"in pieces with pauses",
       [&](int fd) -> std::optional<std::string> {
         const std::size_t cut = request.find("<id>");
         if (!erp_test::SendAll(fd, request.substr(0, cut))) return std::nullopt;
         pause();
         if (!erp_test::SendAll(fd, request.substr(cut, 10))) return std::nullopt;
         pause();
         if (!erp_test::SendAll(fd, request.substr(cut + 10))) return std::nullopt;
         return erp_test::ReadToEnd(fd);
       }},
      {"the end tag split over two sends", [&](int fd) { return SendInTwo(fd, request.find("</business>") + 5); }},
      {"the line end after the end tag later", [&](int fd) { return SendInTwo(fd, request.find("</business>") + 11); }},
      {"larger than one read", [&](int fd) { return erp_test::SendAll(fd, large) ? erp_test::ReadToEnd(fd) : std::nullopt; }},
      {"reads before it sends",
       [&](int fd) {
         auto reply = erp_test::ReadToEnd(fd);
         erp_test::SendAll(fd, request);
         return reply;
       }},
  };
  const std::string first = FilekpRequest(Job("SLOW1").string());
  auto a = std::async(std::launch::async, [&] { return erp_test::Exchange(port, first); });
  std::vector<std::optional<std::string>> replies(cases.size());
  std::thread watcher([&] {
    while (!ctx_.m_busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const int fd = erp_test::Connect(port);
      if (fd < 0) continue;
      replies[i] = cases[i].talk(fd);
      ::close(fd);
    }
  });
  ASSERT_TRUE(PumpUntil([&] { return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  watcher.join();

  EXPECT_EQ(a.get(), FilekpReply(0));
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(replies[i], Gbk("ERR:(-1)服务正忙")) << cases[i].name;
  EXPECT_EQ(Calls("FPKJ"), 1);
}

TEST_F(ErpService_, ConcurrentRequestsForOneInvoiceIssueItOnce) {
  Start();
  const fs::path job = Job("ONCE1");
  // The same invoice request in a second job file of another name.
  const fs::path copy = Job("ONCE1", "ONCE1-copy");
  const int port = service_->Port();
  std::vector<std::optional<std::string>> replies(16);
  WhilePumping([&] {
    std::vector<std::thread> clients;
    for (size_t i = 0; i < replies.size(); ++i)
      clients.emplace_back([&, i] { replies[i] = Exchange(port, FilekpRequest((i % 2 ? copy : job).string())); });
    for (auto& t : clients) t.join();
    return 0;
  });
  int issued = 0;
  for (const auto& r : replies) {
    ASSERT_TRUE(r);
    if (*r == FilekpReply(0)) ++issued;
    else EXPECT_TRUE(*r == FilekpReply(-1, "该流水号已开具发票，发票代码:050003521100,发票号码:00000001") ||
                     *r == FilekpReply(-1, "开具文件不存在") || *r == Gbk("ERR:(-1)服务正忙"))
        << skpsim::GbkToUtf8Lossy(*r);
  }
  EXPECT_EQ(issued, 1);
  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(State().issued.size(), 1u);
}

TEST_F(ErpService_, AnOutsideProgramGetsAnInvoiceIssued) {
  Start();
  const fs::path job = Job("PY1");
  const fs::path requestFile = root_ / "request.xml";
  WriteFile(requestFile, "<business>\n  <id>filekp</id>\n  <filename>" + job.string() + "</filename>\n</business>\n");
  const std::string command = "python3 " + std::string(ERP_CLIENT_SCRIPT) + " --host 127.0.0.1 --port " +
                              std::to_string(service_->Port()) + " " + requestFile.string() + " 2>&1";
  const std::string out = WhilePumping([&] {
    std::string text;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
    return text;
  });
  EXPECT_EQ(out, "<business><id>filekp</id><result>0</result><errormsg></errormsg></business>\n");
  EXPECT_FALSE(fs::exists(job));
  EXPECT_EQ(Rows(), 1);
}

TEST_F(ErpService_, APortInUseIsReportedAndLeavesNothingHalfStarted) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  ErpServiceOptions options;
  options.port = port;
  options.bindAddress = "127.0.0.1";
  ErpService service(ctx_, options);
  EXPECT_EQ(service.Activate(), -1);
  EXPECT_EQ(service.LastError(), "端口已被占用");  // said once, after the window's "端口N无法打开："
  EXPECT_FALSE(service.Active());
  EXPECT_EQ(service.Port(), 0);
  EXPECT_NE(DayLog().find("已被占用"), std::string::npos);
  ::close(taken);

  // Once the port is free the same service opens it, and stopping closes it again.
  ASSERT_EQ(service.Activate(), 0) << service.LastError();
  EXPECT_EQ(service.Port(), port);
  EXPECT_EQ(service.Activate(), 0);  // already active
  const int port2 = port;
  EXPECT_EQ(WhilePumping([&] { return Exchange(port2, Request("sendheart")); }), std::string());
  service.Deactivate();
  EXPECT_FALSE(service.Active());
  EXPECT_EQ(Connect(port), -1);
}

TEST_F(ErpService_, StoppingTheServiceEndsWaitingConnections) {
  ErpServiceOptions options;
  Start(options);
  const int port = service_->Port();
  // One client is half-way through its request, one has sent it but the GUI thread is not
  // handling events, so its request waits for the hand-over.
  const int half = Connect(port);
  ASSERT_TRUE(SendAll(half, Gbk("<business>\n<id>filekp</id>\n")));
  auto waiting = std::async(std::launch::async, [&] { return Exchange(port, Request("sendheart")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  service_->Deactivate();
  EXPECT_EQ(waiting.get(), std::string());  // closed without a reply
  EXPECT_EQ(ReadToEnd(half), std::string());
  ::close(half);
  EXPECT_FALSE(service_->Active());
  EXPECT_EQ(service_->GetCounters().dispatched, 0);
  // Events still queued for the dropped request do nothing.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ctx_.m_busy);
}

}  // namespace
}  // namespace erp_test
