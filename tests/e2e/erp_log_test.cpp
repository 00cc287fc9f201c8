// What the ERP port makes the staged program's day log hold, and when a job's reply counts as
// delivered: a flood of requests that do no work adds the port's budget, not what it sends, while
// an issue in the middle of it is written whole; a long name stands whole once per request, and
// its cut marks count the bytes the client sent (GBK); a client that reads its reply and then
// resets the connection has its job file deleted once its side acknowledged the reply, and is
// never issued twice.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "ErpClient.h"
#include "ErpDispatch.h"
#include "IssueRun.h"

using namespace e2e;

namespace {

using namespace std::chrono_literals;

// The port's budget for requests that do no work (ErpServiceOptions), and a bound on one request's
// entries past it together with the summary line.
constexpr std::uintmax_t kBudget = 64 * 1024;
constexpr std::uintmax_t kPastBudget = 16 * 1024;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class ErpLogRun : public IssueRun {
 protected:
  fs::path LogPath() const { return tree_.Tmp() / "Veltranelog" / ("log_" + FormatYyyymmdd(NowDateTime()) + ".txt"); }
  std::uintmax_t LogBytes() const {
    std::error_code ec;
    const auto size = fs::file_size(LogPath(), ec);
    return ec ? 0 : size;
  }
  static std::string FilekpRequest(const fs::path& job) {
    return Gbk("<business><id>filekp</id><filename>" + job.string() + "</filename></business>\r\n");
  }
  // A name under `folder` of about `bytes` bytes: folders of `part` repeated, then ".txt".
  static std::string LongName(const fs::path& folder, const std::string& part, std::size_t bytes) {
    std::string name = (folder / "").string();
    while (name.size() + part.size() + 5 < bytes) name += part + "/";
    return name + "x.txt";
  }
  // One exchange, retried while the port is busy with the flood.
  std::string AskUntilServed(const std::string& request) {
    std::string reply;
    for (int i = 0; i < 600; ++i) {
      reply = Exchange(erpPort_, request).value_or("(no reply)");
      if (reply != kErpBusy) break;
      std::this_thread::sleep_for(100ms);
    }
    return reply;
  }
};

// 64 clients from eight addresses send 4 KB requests naming missing files, each reading its reply
// and connecting again, for 30 s. The day log grows by the port's budget a minute (one request
// past it and a summary line besides), never by what the flood sends; an issue in the middle of
// the flood is written whole; the summary names the id and the addresses.
TEST_F(ErpLogRun, AFloodOfRequestsWithoutWorkAddsTheBudgetNotWhatItSends) {
  Start();
  const std::string name = LongName(world_.fpFile / "dzfp_file" / "upload_cloud", std::string(200, 'n'), 3900);
  const std::string flood = Gbk("<business><id>PushDzfpData</id><filename>" + name + "</filename></business>\r\n");
  ASSERT_GT(flood.size(), 3900u);
  ASSERT_LT(flood.size(), 4096u);

  const std::uintmax_t before = LogBytes();
  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::atomic<long long> answered{0};
  std::atomic<long long> sent{0};
  std::vector<std::thread> clients;
  for (int a = 2; a <= 9; ++a)
    for (int i = 0; i < 8; ++i)
      clients.emplace_back([&, from = "127.0.0." + std::to_string(a)] {
        while (!stop) {
          const int fd = erp_test::Connect(erpPort_, from.c_str());
          if (fd < 0) continue;
          if (plat::SendAll(fd, flood)) sent += static_cast<long long>(flood.size());
          const auto reply = erp_test::ReadToEnd(fd, 20s);
          ::close(fd);
          if (reply && plat::GbkToUtf8(*reply).find("<result>-1</result>") != std::string::npos) ++answered;
        }
      });
  struct StopOnExit {
    std::atomic<bool>& stop;
    std::vector<std::thread>& clients;
    ~StopOnExit() {
      stop = true;
      for (auto& t : clients)
        if (t.joinable()) t.join();
    }
  } stopOnExit{stop, clients};

  // An ordinary client issues an invoice in the middle of the flood.
  std::this_thread::sleep_for(10s);
  const fs::path job = Job("FLOODLOG1");
  EXPECT_EQ(AskUntilServed(FilekpRequest(job)),
            "<business><id>filekp</id><result>0</result><errormsg></errormsg></business>");
  while (std::chrono::steady_clock::now() - began < 30s) std::this_thread::sleep_for(100ms);
  stop = true;
  for (auto& t : clients) t.join();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  const std::uintmax_t grew = LogBytes() - before;

  // Every minute touched may take its budget, one request past it and a summary; the issue's own
  // entries and the program's other work come on top.
  const std::uintmax_t minutes = static_cast<std::uintmax_t>(seconds) / 60 + 2;
  std::printf("%lld requests answered (%lld MB sent) in %lld s; the day log grew by %llu KB\n", answered.load(),
              sent.load() >> 20, static_cast<long long>(seconds), static_cast<unsigned long long>(grew >> 10));
  EXPECT_GT(answered.load(), 100);
  EXPECT_LE(grew, minutes * (kBudget + kPastBudget) + 256 * 1024);
  EXPECT_LE(grew, 16u << 20);

  // The issue stands whole; the requests left out are summarised once their minute is over.
  ASSERT_TRUE(WaitFor([&] { return DayLog().find("ERP端口日志超出限额") != std::string::npos; }, 120s));
  const std::string log = DayLog();
  EXPECT_NE(log.find(job.string() + "</filename>"), std::string::npos);
  EXPECT_NE(log.find("ERP回复已送达，开具文件已删除:" + job.string()), std::string::npos);
  const std::size_t summary = log.find("ERP端口日志超出限额");
  const std::string line = log.substr(summary, log.find('\n', summary) - summary);
  std::printf("%s\n", line.c_str());
  EXPECT_NE(line.find("PushDzfpData("), std::string::npos) << line;
  EXPECT_NE(line.find("127.0.0."), std::string::npos) << line;
  EXPECT_LT(line.size(), 2048u) << line;
  EXPECT_EQ(Calls("FPKJ"), 1);
}

// A long name stands whole only in its request's own entry; the lines of its work and the reply
// repeat its head, marked with the size the client sent: its GBK bytes. A name longer than any
// path is cut the same way.
TEST_F(ErpLogRun, ALongNameStandsOnceAndItsCutCountsTheBytesTheClientSent) {
  Start();
  const std::string part = std::string(60, 'n') + "发票数据";  // 72 bytes of UTF-8, 68 of GBK
  struct Case {
    std::string id;
    std::string name;
    std::string words;  // what the reply says of it
    bool once;          // the request fits its entry (4 KB): its name stands there whole
  };
  const std::vector<Case> cases = {
      {"PushDzfpData", LongName(world_.fpFile / "dzfp_file" / "upload_cloud", part, 1500), "不存在或者为空", true},
      {"DZFPUpload_SKP", LongName(world_.fpFile / "dzfp_file" / "upload", part, 1500), "不存在或者为空", true},
      {"filekp", LongName(world_.fpFile / "yun_file", part, 1500), "开具文件不存在", true},
      {"PushDzfpData", LongName(world_.fpFile / "dzfp_file" / "upload_cloud", part, 4500), "文件名过长", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.name.size()));
    const std::size_t sentBytes = Gbk(c.name).size();
    ASSERT_LT(sentBytes, c.name.size());
    const std::string logBefore = DayLog();
    const auto reply = Exchange(erpPort_, Gbk("<business><id>" + c.id + "</id><filename>" + c.name +
                                              "</filename></business>"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->find(c.words), std::string::npos) << *reply;
    if (c.id != "filekp") EXPECT_NE(reply->find("…(已截断，共" + std::to_string(sentBytes) + "字节)"), std::string::npos) << *reply;
    // The reply's entry is the last of the request's.
    ASSERT_TRUE(WaitFor([&] { return Count(DayLog().substr(logBefore.size()), "输出：") == 1; }));
    const std::string log = DayLog().substr(logBefore.size());
    EXPECT_EQ(Count(log, c.name), c.once ? 1u : 0u) << log;
    EXPECT_NE(log.find(c.name.substr(0, 200)), std::string::npos) << log;
  }
  EXPECT_EQ(Calls("FPKJ"), 0);
}

// A client reads its reply and closes with a reset (SO_LINGER 0): when its side acknowledged the
// reply first, the job file is deleted as for any client that read it. When the reset comes before
// the acknowledgement (its system delays acknowledgements), the program cannot tell it from a
// client that never read: the job file stays, and the same request is told the invoice it got.
// Either way the serial is issued once.
TEST_F(ErpLogRun, AClientThatReadsItsReplyAndResetsHasItsJobDeletedOnceAcknowledged) {
  Start();
  // The request sent, the whole reply read, then the reset; `quickAck` makes the client's side
  // acknowledge what it receives at once.
  auto askAndReset = [&](const fs::path& job, bool quickAck) {
    const int fd = erp_test::Connect(erpPort_);
    EXPECT_GE(fd, 0);
    const int ack = quickAck ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &ack, sizeof ack);
    EXPECT_TRUE(plat::SendAll(fd, FilekpRequest(job)));
    std::string reply;
    char buffer[4096];
    while (reply.find("</business>") == std::string::npos) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &ack, sizeof ack);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    // Set again once the reply is read: the kernel sends an acknowledgement it still holds back
    // at once, so the reply is acknowledged before the reset whatever the machine's speed.
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &ack, sizeof ack);
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return plat::GbkToUtf8(reply);
  };
  const std::string ok = "<business><id>filekp</id><result>0</result><errormsg></errormsg></business>";
  auto settled = [&](const fs::path& job, const char* words) {
    return DayLog().find(std::string(words) + job.string()) != std::string::npos;
  };

  // Whether the acknowledgement comes before the program first looks varies: many rounds.
  for (int i = 1; i <= 30; ++i) {
    const fs::path job = Job("RST" + std::to_string(i));
    ASSERT_EQ(askAndReset(job, true), ok);
    EXPECT_TRUE(WaitFor([&] { return settled(job, "ERP回复已送达，开具文件已删除:"); }, 30s)) << DayLog();
    EXPECT_FALSE(fs::exists(job));
  }
  EXPECT_EQ(Calls("FPKJ"), 30);

  const fs::path job = Job("RSTLATE");
  ASSERT_EQ(askAndReset(job, false), ok);
  ASSERT_TRUE(WaitFor([&] {
    return settled(job, "ERP回复已送达，开具文件已删除:") || settled(job, "ERP回复未送达，开具文件保留:");
  }, 30s));
  if (fs::exists(job)) {
    const std::string again = Exchange(erpPort_, FilekpRequest(job)).value_or("");
    EXPECT_NE(again.find("该流水号已开具发票，发票代码:"), std::string::npos) << again;
    EXPECT_FALSE(fs::exists(job));
  }
  EXPECT_EQ(Calls("FPKJ"), 31);
}

}  // namespace
