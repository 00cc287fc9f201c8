// The day log's budget of the port, over the real service, dispatcher and simulated disk: requests
// that do no work are written whole while the period's budget lasts and are then only counted, and
// one summary line says how many, from which address and of which ids; a request that issues an
// invoice is written whole past the budget; a long name stands whole once per request. The period
// is set longer than the test, so only totals are judged.
#include <algorithm>
#include <string>

#include "ErpTestSupport.h"

namespace erp_test {
namespace {

class ErpLogBudgetRun : public ErpTest {
 protected:
  // The bytes of the day logs of this test.
  std::uintmax_t LogBytes() const {
    std::uintmax_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "tmp"))
      if (e.is_regular_file()) total += e.file_size();
    return total;
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  // A request that ends without </business>: the client shuts its sending side after it.
  std::optional<std::string> AskIncomplete() {
    const int fd = Connect(service_->Port());
    if (fd < 0) return std::nullopt;
    plat::SendAll(fd, Gbk("<business><id>filekp</id>\r\n"));
    ::shutdown(fd, SHUT_WR);
    auto reply = ReadToEnd(fd);
    ::close(fd);
    return reply;
  }
};

TEST_F(ErpLogBudgetRun, PastTheBudgetRequestsWithoutWorkAreCountedAndWorkStaysWhole) {
  constexpr std::size_t kBudget = 16 * 1024;
  ErpServiceOptions options;
  options.logBudgetBytes = kBudget;
  options.logPeriodMs = 24 * 3600 * 1000;
  Start(options);
  const std::string logBefore = DayLog();
  const std::uintmax_t bytesBefore = LogBytes();

  // Pushes naming a missing file of a 1 KB name (folders of 200-byte names): each answered, none
  // does work.
  fs::path missing = ctx_.m_uploadCloudPath;
  for (int i = 0; i < 5; ++i) missing /= std::string(200, static_cast<char>('a' + i));
  const std::string name = missing.string() + ".txt";
  constexpr int kMissing = 60;
  for (int i = 0; i < kMissing; ++i) {
    const auto reply = Ask(Request("PushDzfpData", "<filename>" + name + "</filename>"));
    ASSERT_TRUE(reply);
    ASSERT_NE(plat::GbkToUtf8(*reply).find("不存在或者为空"), std::string::npos) << plat::GbkToUtf8(*reply);
  }
  // Requests that never end, past the budget too.
  for (int i = 0; i < 3; ++i) {
    const auto reply = AskIncomplete();
    ASSERT_TRUE(reply);
    EXPECT_EQ(plat::GbkToUtf8(*reply), kErpIncomplete);
  }
  // An issue past the budget: every entry of it is written.
  const fs::path job = Job("BUDGET1");
  ASSERT_EQ(Ask(FilekpRequest(job.string())), FilekpReply(0));
  service_->Deactivate();  // writes the summary of what was left out

  const std::string log = DayLog().substr(logBefore.size());
  // Each push written was written whole, its name once: the lines of its work repeat only the
  // name's head.
  const std::size_t written = Count(log, "<id>PushDzfpData</id><filename>");
  EXPECT_EQ(Count(log, name), written);
  EXPECT_GE(written, 5u) << log;
  EXPECT_LT(written, static_cast<std::size_t>(kMissing)) << log;
  EXPECT_EQ(Count(log, "文件名： " + name.substr(0, 200)), 2 * written) << log;  // its error line, its reply
  // The issue, whole: its request, its reply and its job file deleted once the reply arrived.
  EXPECT_NE(log.find(job.string() + "</filename>"), std::string::npos) << log;
  EXPECT_NE(log.find("<result>0</result>"), std::string::npos) << log;
  EXPECT_NE(log.find("ERP回复已送达，开具文件已删除:" + job.string()), std::string::npos) << log;
  // One summary: how many, from where, of which ids. A refusal of one line may still have fitted.
  const std::size_t incomplete = 3 - Count(log, "ERP请求没有</business>就结束了");
  const std::size_t left = static_cast<std::size_t>(kMissing) - written + incomplete;
  ASSERT_EQ(Count(log, "ERP端口日志超出限额"), 1u) << log;
  EXPECT_NE(log.find("另有" + std::to_string(left) + "个连接的日志未写入"), std::string::npos) << log;
  EXPECT_NE(log.find("来自127.0.0.1(" + std::to_string(left) + "个)"), std::string::npos) << log;
  EXPECT_NE(log.find("PushDzfpData(" + std::to_string(kMissing - written) + "个)"), std::string::npos) << log;
  if (incomplete > 0)
    EXPECT_NE(log.find("(请求不完整)(" + std::to_string(incomplete) + "个)"), std::string::npos) << log;
  // The log grew by the budget, one request past it, the issue's own entries and the summary.
  const std::uintmax_t grew = LogBytes() - bytesBefore;
  EXPECT_LE(grew, kBudget + 16 * 1024) << log;
}

}  // namespace
}  // namespace erp_test
