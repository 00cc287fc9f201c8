// Raw disk requests: the recovery of a faulted issue (current number, local check, invoice query)
// and the completion of a successful answer without numbers.
#include <algorithm>
#include <string>
#include <vector>

#include "BrLocalData.h"
#include "BrMakeDZFPSKP.h"
#include "IssueAttempt.h"
#include "InvoiceDocs.h"
#include "TdkTestSupport.h"

namespace tdk_test {
namespace {

using RawApiTest = TaxdiskTest;

std::string Number(long long n) {
  std::string s = std::to_string(n);
  return std::string(8 - s.size(), '0') + s;
}

class RawApi : public RawApiTest {
 protected:
  std::string DiskRequest() {
    BrMakeDZFPSKP maker(ctx_);
    std::string out;
    EXPECT_EQ(maker.ReadDZFPFromXml(FixtureRequest(), out), 0);
    return out;
  }
  void StoreRow(const std::string& number) {
    __INVOICE r;
    r.FPQQLSH = "ROW-" + number;
    r.FPHM = number;
    ASSERT_EQ(BrLocalData(ctx_).SaveInvoice(r), 0);
  }
  std::vector<std::string> FpcxConditions() {
    std::vector<std::string> out;
    for (const auto& r : Journal())
      if (r.id == "FPCX") out.push_back(Tag(r.request, "cxtj"));
    return out;
  }
};

// A raw issue request is recorded with the number the disk will give before it is passed on; after
// a fault the disk is asked about that number, so the answer reports this request's invoice, or
// the disk's own refusal, and never an invoice of another request.
TEST_F(RawApi, RecoveryOfAFaultedIssue) {
  struct Case {
    std::string name;
    long long next;       // the number the disk gives next
    std::string kind;     // of the FPKJ fault
    std::string fault;
    std::vector<long long> rows;
    bool recovered;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"issued then 没有USB设备", 77, "issue_then_fail", "没有USB设备", {76}, true, "本地发票代码校验成功！"},
      {"issued, no row before it", 77, "issue_then_fail", "没有USB设备", {75}, true, "查询成功！"},
      {"issued then 写发票明细时异常", 9, "issue_then_fail", "税控设备写发票明细时异常(写卡)", {}, true, "查询成功！"},
      {"issued at 100", 100, "issue_then_fail", "没有USB设备", {99}, true, "查询成功！"},
      {"issued then another message", 77, "issue_then_fail", "网络异常:没有USB设备", {}, true, "查询成功！"},
      // Refused without issuing while the number before is another request's invoice and the one
      // before that is in the table: the disk's refusal stands.
      {"refused, 76 is someone else's", 77, "refuse", "没有USB设备", {75}, false, "本地发票代码校验失败！"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table and disk per case.
    ASSERT_EQ(sqlite3_exec(ctx_.m_db, "delete from t_invoice", nullptr, nullptr, nullptr), SQLITE_OK);
    EditState([&](skpsim::DiskState& s) {
      s.issued.clear();
      s.faults.clear();
      s.stock["026"].next = c.next;
      if (c.next > 1) {
        skpsim::IssuedInvoice before;
        before.fplxdm = "026";
        before.fpdm = "050003521100";
        before.fphm = Number(c.next - 1);
        s.issued.push_back(before);
      }
      if (c.kind != "issue_then_fail") s.faults.push_back(tvtest::DiskFault("FPKJ", c.kind, c.fault));
    });
    if (c.kind == "issue_then_fail") AddSlowIssueThenFail(c.fault);
    for (long long row : c.rows) StoreRow(Number(row));
    std::error_code ec;
    fs::remove(journal_, ec);
    // The program's own journal of asked numbers too: every case gives the same numbers again.
    fs::remove(IssueAttempt::Folder(ctx_) + "asked.journal", ec);

    BrMakeDZFPSKP maker(ctx_);
    const std::string answer = maker.SKPOperateAPI("026", DiskRequest(), false);

    const auto journal = Journal();
    ASSERT_EQ(Calls("FPKJ"), 1);
    const auto fpkj = std::find_if(journal.begin(), journal.end(), [](const auto& r) { return r.id == "FPKJ"; });
    EXPECT_EQ(journal.front().id, "GPXXCX") << "the number is known before the disk is asked";
    const auto fpcx = FpcxConditions();
    if (c.recovered) {
      ASSERT_EQ(fpcx.size(), 1u);
      EXPECT_EQ(fpcx[0], "050003521100" + Number(c.next) + Number(c.next));
      EXPECT_EQ(Tag(answer, "returncode"), "0");
      EXPECT_EQ(Tag(answer, "returnmsg"), "开具成功");
      EXPECT_EQ(Tag(answer, "fplxdm"), "026");
      EXPECT_EQ(Tag(answer, "fphm"), Number(c.next));
      EXPECT_EQ(Tag(answer, "fpdm"), "050003521100");
    } else {
      EXPECT_TRUE(fpcx.empty());
      EXPECT_EQ(answer, fpkj->answer);
    }
    EXPECT_NE(DayLog().find(c.logLine), std::string::npos);
    EXPECT_NE(DayLog().find(c.fault + ",查询"), std::string::npos);
    EXPECT_TRUE(IssueAttempt::OpenSerials(ctx_).empty());
  }
}

TEST_F(RawApi, AFailedInvoiceQueryLeavesTheDiskAnswer) {
  EditState([](skpsim::DiskState& s) {
    s.stock["026"].next = 77;
    s.faults.push_back(tvtest::DiskFault("FPKJ", "issue_then_fail", "没有USB设备"));
    s.faults.push_back(tvtest::DiskFault("FPCX", "refuse", "查询超时"));
  });
  StoreRow("00000076");
  BrMakeDZFPSKP maker(ctx_);
  const std::string answer = maker.SKPOperateAPI("026", DiskRequest(), false);
  EXPECT_EQ(Tag(answer, "returnmsg"), "没有USB设备");
  EXPECT_NE(DayLog().find("查询失败！"), std::string::npos);
}

TEST_F(RawApi, CompletionOfASuccessfulAnswer) {
  // A plain successful issue comes back unchanged, with no further disk call.
  BrMakeDZFPSKP maker(ctx_);
  const std::string plain = maker.SKPOperateAPI("026", DiskRequest(), false);
  EXPECT_EQ(plain, Journal().back().answer);
  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_EQ(Journal().size(), 3u) << "the current number and the disk's clock before it, nothing after";

  // A success without fphm for an invoice the disk did issue: the number recorded before the
  // request (10) is asked for, and the disk's account of it fits the request.
  EditState([](skpsim::DiskState& s) {
    s.issued.clear();
    s.stock["026"].next = 10;
  });
  AddSlowIssueThenFail("成功", "0");
  fs::remove(journal_);
  const std::string completed = maker.SKPOperateAPI("026", DiskRequest(), false);
  ASSERT_EQ(Calls("FPCX"), 1);
  EXPECT_EQ(Tag(Journal().back().request, "cxtj"), "0500035211000000001000000010");
  EXPECT_EQ(completed, MakeFPKJShortResult(Journal().back().answer, "026", "", ""));
  EXPECT_EQ(Tag(completed, "fphm"), "00000010");
  EXPECT_EQ(Tag(completed, "skm"), State().issued.back().skm);
  EXPECT_EQ(Tag(completed, "returncode"), "0");
  EXPECT_NE(DayLog().find("开具成功 发票代码或者发票号码为空,查询"), std::string::npos);

  // The same answer while the disk issued nothing, and an invoice of another request sits at the
  // number before: "issued" is not passed on, and nobody's invoice is taken for it.
  EditState([](skpsim::DiskState& s) {
    s.stock["026"].next = 12;
    skpsim::IssuedInvoice other;
    other.fplxdm = "026";
    other.fpdm = "050003521100";
    other.fphm = "00000011";
    other.hjje = "10.00";
    s.issued.push_back(other);
    skpsim::Fault f = tvtest::DiskFault("FPKJ", "refuse", "成功");
    f.returncode = "0";
    s.faults.push_back(f);
  });
  fs::remove(journal_);
  const std::string empty = maker.SKPOperateAPI("026", DiskRequest(), false);
  EXPECT_NE(Tag(empty, "returncode"), "0") << empty;
  EXPECT_EQ(Tag(empty, "fphm"), "");
  EXPECT_EQ(Calls("FPCX"), 0) << "the disk still offers the number: nothing to look for";
  EXPECT_TRUE(IssueAttempt::OpenSerials(ctx_).empty());
}

// Only an issue request is recorded and completed, however its id attribute is written; any other
// request answered without invoice numbers is passed back as it is.
TEST_F(RawApi, AnIssueIsKnownByItsIdAsXmlReadsIt) {
  std::string request = DiskRequest();
  const std::string plainId = "id=\"FPKJ\"";
  ASSERT_NE(request.find(plainId), std::string::npos);
  for (const std::string& id : {std::string("id='FPKJ'"), std::string("id = \"FPKJ\""), std::string("id='&#70;PKJ'")}) {
    SCOPED_TRACE(id);
    std::string variant = request;
    variant.replace(variant.find(plainId), plainId.size(), id);
    AddSlowIssueThenFail("税控设备写发票明细时异常");
    fs::remove(journal_);
    BrMakeDZFPSKP maker(ctx_);
    const std::string answer = maker.SKPOperateAPI("026", variant, false);
    const auto journal = Journal();
    if (id.find("&#70;") != std::string::npos) {
      // The disk stand-in reads ids literally: it refuses this one, and nothing was issued.
      EXPECT_EQ(Calls("FPKJ"), 0);
      EXPECT_EQ(journal.front().id, "GPXXCX") << "recorded as an issue before it went to the disk";
      EditState([](skpsim::DiskState& s) { s.faults.clear(); });
      continue;
    }
    ASSERT_EQ(Calls("FPKJ"), 1);
    EXPECT_EQ(journal.front().id, "GPXXCX") << "the number is recorded before the disk is asked";
    EXPECT_EQ(Tag(answer, "returncode"), "0") << answer;
    EXPECT_EQ(Tag(answer, "fphm"), State().issued.back().fphm);
    EXPECT_TRUE(IssueAttempt::OpenSerials(ctx_).empty());
  }

  // A query answered "0" has no invoice numbers, and none are looked for.
  fs::remove(journal_);
  BrMakeDZFPSKP maker(ctx_);
  const std::string info = maker.SKPOperateAPI(
      "", "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"税控盘信息查询\" id=\"SKPXXCX\"><body yylxdm=\"1\">"
          "<input><skpkl>88888888</skpkl></input></body></business>", false);
  EXPECT_EQ(Tag(info, "returncode"), "0");
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].id, "SKPXXCX");
  EXPECT_EQ(info, journal[0].answer);
}

TEST_F(RawApi, WithoutADiskTheAnswerIsEmpty) {
  ctx_.SetSkpMgr(nullptr);
  BrMakeDZFPSKP maker(ctx_);
  EXPECT_EQ(maker.SKPOperateAPI("026", DiskRequest(), false), "");
  EXPECT_NE(DayLog().find("OperateAPIDll catch 开具异常:"), std::string::npos);

  CSKPMgr missing((root_ / "noskp").string() + "/", ctx_);
  ctx_.SetSkpMgr(std::shared_ptr<CSKPMgr>(&missing, [](CSKPMgr*) {}));
  EXPECT_EQ(maker.SKPOperateAPI("026", DiskRequest(), false), "");
  ctx_.SetSkpMgr(nullptr);
}

}  // namespace
}  // namespace tdk_test
