// The disk request manager against the simulated disk: the request texts the disk receives, the
// answers it reads, the last message, the checks before a request, and a missing library.
#include <functional>
#include <string>
#include <vector>

#include "SKPMgr.h"
#include "TdkTestSupport.h"

namespace tdk_test {
namespace {

// The manager's request texts begin with this declaration, including the space before "?>".
const std::string kHead = "<?xml version=\"1.0\" encoding=\"gbk\" ?>";
const std::string kTail = "</input></body></business>";
// The taxpayer number and disk number that the requests which identify the disk carry first in
// their input.
const std::string kIdent = "<nsrsbh>91330100MA2KTEST01</nsrsbh><skpbh>661700000001</skpbh>";

using ManagerTest = TaxdiskTest;

// Each case runs one manager operation and compares the one request the simulated disk journaled
// with the exact expected text, including the double space before id.
TEST_F(ManagerTest, EachOperationSendsItsRequestAndReadsItsAnswer) {
  struct Case {
    std::string name;
    std::function<int(CSKPMgr&)> run;
    std::string expected;  // as the disk received it; the disk's journal shows passwords as ***
  };
  // The lambdas capture these outputs by reference; their values are checked only after every case
  // has run.
  __SKPINFO info = DiskInfo();
  std::string fpdm, fphm, zsyfs, count, voided, answer;
  __FPINFO fp;
  const std::vector<Case> cases = {
      {"CheckKey", [&](CSKPMgr& m) { return m.CheckKey("88888888", true); },
       kHead + "<business comment=\"税控盘信息查询\"  id=\"SKPXXCX\"><body yylxdm=\"1\"><input><skpkl>***</skpkl>" + kTail},
      {"QueryCurrentNo", [&](CSKPMgr& m) { return m.QueryCurrentNo("026", fpdm, fphm); },
       kHead + "<business comment=\"购票信息查询\"  id=\"GPXXCX\"><body yylxdm=\"1\"><input>" + kIdent +
           "<skpkl>***</skpkl><keypwd>***</keypwd><fplxdm>026</fplxdm>" + kTail},
      {"QueryMonitorData", [&](CSKPMgr& m) { return m.QueryMonitorData(info); },
       kHead + "<business comment=\"监控数据查询\"  id=\"JKSJCX\"><body yylxdm=\"1\"><input>" + kIdent +
           "<skpkl>***</skpkl><keypwd>***</keypwd><fplxdm>026</fplxdm>" + kTail},
      {"QueryPurchaseInfo", [&](CSKPMgr& m) { return m.QueryPurchaseInfo(info, zsyfs); },
       kHead + "<business comment=\"购票信息查询\"  id=\"GPXXCX\"><body yylxdm=\"1\"><input>" + kIdent +
           "<skpkl>***</skpkl><keypwd>***</keypwd><fplxdm>026</fplxdm>" + kTail},
      {"QueryUnuploadedCount", [&](CSKPMgr& m) { return m.QueryUnuploadedCount("026", count, voided, false); },
       kHead + "<business comment=\"查询未上传发票数量\"  id=\"FPCXWSC\"><body yylxdm=\"1\"><input>" + kIdent +
           "<skpkl>***</skpkl><fplxdm>026</fplxdm><keypwd>***</keypwd>" + kTail},
      {"UploadInvoices", [&](CSKPMgr& m) { return m.UploadInvoices("127.0.0.1", "8001", "026", "3", true); },
       kHead + "<business comment=\"发票上传\"  id=\"FPSC\"><body yylxdm=\"1\"><input>" + kIdent +
           "<skpkl>***</skpkl><keypwd>***</keypwd><svrIp>127.0.0.1</svrIp><svrPort>8001</svrPort> "
           "<fplxdm>026</fplxdm><fpzs>3</fpzs><czlx></czlx>" + kTail},
      {"QueryInvoice", [&](CSKPMgr& m) { return m.QueryInvoice("026", "050003521100", "00000007", fp, answer); },
       kHead + "<business comment=\"发票查询\"  id=\"FPCX\"><body yylxdm=\"1\"><input>" + kIdent +
           "<skpkl>***</skpkl><keypwd>***</keypwd><fplxdm>026</fplxdm><cxfs>0</cxfs>"
           "<cxtj>0500035211000000000700000007</cxtj><cxlx>0</cxlx>" + kTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every operation must add exactly one journal entry, so no hidden extra request goes to the
    // disk.
    const size_t before = Journal().size();
    const int result = c.run(*mgr_);
    const auto journal = Journal();
    ASSERT_EQ(journal.size(), before + 1);
    EXPECT_EQ(journal.back().request, c.expected);
    // The real passwords reached the disk.
    EXPECT_NE(journal.back().skpklOk, std::optional<bool>(false));
    EXPECT_NE(journal.back().keypwdOk, std::optional<bool>(false));
    // QueryInvoice is left out because invoice 7 does not exist on the disk, so its result is a
    // failure.
    if (c.name != "QueryInvoice") {
      EXPECT_EQ(result, 0);
    }
  }
  // These values come from the simulated disk's default state.
  EXPECT_EQ(fpdm, "050003521100");
  EXPECT_EQ(fphm, "00000001");
  EXPECT_EQ(zsyfs, "500");
  EXPECT_EQ(count, "0");
  EXPECT_EQ(voided, "0");
  // No invoice 7 on the disk: the query fails, the answer is still handed out.
  EXPECT_EQ(Tag(answer, "returnmsg"), "未查询到符合条件的发票");
  // The passwords never reach the day log.
  const std::string log = DayLog();
  // The log shows the request id but neither the disk password 88888888 nor the certificate
  // password 12345678.
  EXPECT_NE(log.find("SKPXXCX"), std::string::npos);
  EXPECT_EQ(log.find("88888888"), std::string::npos);
  EXPECT_EQ(log.find("12345678"), std::string::npos);
}

// The seeded invoice has no skpbh, so the 661700000001 in the record comes from the answer's own
// disk number.
TEST_F(ManagerTest, QueryInvoiceFillsTheRecordFromTheAnswer) {
  EditState([](skpsim::DiskState& s) {
    skpsim::IssuedInvoice inv;
    inv.fplxdm = "026";
    inv.fpdm = "050003521100";
    inv.fphm = "00000042";
    inv.kprq = "20240301080000";
    inv.skm = "SKM-42";
    inv.jym = "JYM-42";
    s.issued.push_back(inv);
  });
  __FPINFO info;
  std::string answer;
  ASSERT_EQ(mgr_->QueryInvoice("026", "050003521100", "00000042", info, answer), 0);
  EXPECT_EQ(info.fplxdm, "026");
  EXPECT_EQ(info.fpdm, "050003521100");
  EXPECT_EQ(info.fphm, "00000042");
  EXPECT_EQ(info.kprq, "20240301080000");
  EXPECT_EQ(info.skpbh, "661700000001");
  EXPECT_EQ(info.skm, "SKM-42");
  EXPECT_EQ(info.jym, "JYM-42");
}

// Only "0" and "00000000" count as success; "000", "" and "1" give -1. GetTagValue returns the
// text between the first bare <name> and its </name>; a self-closed tag, an attribute on the tag,
// a missing closing tag or a missing tag all give "".
TEST(ManagerStatic, ReturnCodesAndTagSearch) {
  EXPECT_EQ(CSKPMgr::CodeToInt("0"), 0);
  EXPECT_EQ(CSKPMgr::CodeToInt("00000000"), 0);
  EXPECT_EQ(CSKPMgr::CodeToInt("000"), -1);
  EXPECT_EQ(CSKPMgr::CodeToInt(""), -1);
  EXPECT_EQ(CSKPMgr::CodeToInt("1"), -1);

  struct Case {
    std::string answer, name, expected;
  };
  const std::vector<Case> cases = {
      {"<a><returnmsg>好</returnmsg></a>", "returnmsg", "好"},
      {"<returnmsg></returnmsg>", "returnmsg", ""},
      {"<returnmsg/>", "returnmsg", ""},
      {"<returncode>0</returncode>", "returnmsg", ""},
      {"<returnmsg>only opening", "returnmsg", ""},
      {"<returnmsg a=\"1\">x</returnmsg>", "returnmsg", ""},
      {"<x><returnmsg>first</returnmsg><returnmsg>second</returnmsg></x>", "returnmsg", "first"},
      {"", "returnmsg", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CSKPMgr::GetTagValue(c.answer, c.name), c.expected) << c.answer;
}

// An answer that reports success as eight zeros is accepted, and its returnmsg becomes the last
// message.
TEST_F(ManagerTest, SuccessCodeOfEightZerosCounts) {
  EditState([](skpsim::DiskState& s) { s.successCode = "00000000"; });
  EXPECT_EQ(mgr_->CheckKey("88888888", false), 0);
  EXPECT_EQ(mgr_->GetLastMsg(), "成功");
}

TEST_F(ManagerTest, RefusalsSetTheLastMessage) {
  // A refusal returns -1 and stores the disk's returnmsg.
  EXPECT_EQ(mgr_->CheckKey("11111111", true), -1);
  EXPECT_EQ(mgr_->GetLastMsg(), "税控盘口令错误，还可尝试5次");
  // CheckKey takes the message of a successful answer as well.
  EXPECT_EQ(mgr_->CheckKey("88888888", true), 0);
  EXPECT_EQ(mgr_->GetLastMsg(), "成功");

  // QueryCurrentNo and QueryInvoice leave the message of the earlier request in place.
  AddFault("GPXXCX", "refuse", "盘忙");
  std::string code = "keep", number = "keep";
  // When the disk refuses, the outputs keep their "keep" values and the last message stays "成功"
  // from the CheckKey before.
  EXPECT_EQ(mgr_->QueryCurrentNo("026", code, number), -1);
  EXPECT_EQ(code, "keep");
  EXPECT_EQ(mgr_->GetLastMsg(), "成功");

  // An answer without returnmsg gives an empty message.
  EditState([](skpsim::DiskState& s) {
    skpsim::Fault f;
    f.ids = {"FPCXWSC"};
    f.kind = "raw";
    f.answer = "<business><returncode>5</returncode></business>";
    s.faults.push_back(f);
  });
  std::string c, v;
  EXPECT_EQ(mgr_->QueryUnuploadedCount("026", c, v, false), -1);
  EXPECT_EQ(mgr_->GetLastMsg(), "");
}

// Each case lacks one input. The operation must return -1 with exactly the expected message and
// send nothing, which the empty journal at the end shows for every case.
TEST_F(ManagerTest, ChecksBeforeTheRequestSendNothing) {
  struct Case {
    std::string name, kl, keypwd, type;
    bool upload;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"count, no type", "88888888", "12345678", "", false, "FPLXDM 为空"},
      {"upload, no type", "88888888", "12345678", "", true, "AFPLXDM 为空"},
      {"count, no disk password", "", "12345678", "026", false, "026skpkl 为空"},
      {"upload, no certificate password", "88888888", "", "026", true, "026keypwd 为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The passwords are set on ctx_ per case, so the manager reads them from the context on each
    // call.
    ctx_.m_skp_kl = c.kl;
    ctx_.m_skp_keypwd = c.keypwd;
    std::string n, v;
    const int r = c.upload ? mgr_->UploadInvoices("127.0.0.1", "8001", c.type, "1", true)
                           : mgr_->QueryUnuploadedCount(c.type, n, v, true);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(mgr_->GetLastMsg(), c.message);
  }
  // An empty password fails CheckKey before any request is sent.
  EXPECT_EQ(mgr_->CheckKey("", true), -1);
  __SKPINFO noCert = DiskInfo("88888888", "");
  EXPECT_EQ(mgr_->QueryMonitorData(noCert), -1);
  // QueryMonitorData fails on the missing certificate password without setting a message, so the
  // last case's message remains.
  EXPECT_EQ(mgr_->GetLastMsg(), "026keypwd 为空");  // unchanged by the monitor query
  EXPECT_TRUE(Journal().empty());
}

// With next 489 and last 500, the remaining copies are 500 - 489 + 1 = 12. A refusal whose message
// names the type selection triggers a purchase query, and its count is appended to the message.
TEST_F(ManagerTest, MonitorQueryAddsRemainingCopiesAfterATypeFault) {
  EditState([](skpsim::DiskState& s) {
    s.stock["026"].next = 489;
    s.stock["026"].last = 500;
  });
  AddFault("JKSJCX", "refuse", "选取税控设备发票类型时异常(0x17)");
  __SKPINFO info = DiskInfo();
  EXPECT_EQ(mgr_->QueryMonitorData(info), -1);
  EXPECT_EQ(mgr_->GetLastMsg(), "选取税控设备发票类型时异常(0x17)发票类型026,总剩余份数：12");

  // The purchase query fails as well: the monitor query's own message stays.
  AddFault("JKSJCX", "refuse", "选取税控设备发票类型时异常");
  AddFault("GPXXCX", "refuse", "购票信息读取失败");
  EXPECT_EQ(mgr_->QueryMonitorData(info), -1);
  EXPECT_EQ(mgr_->GetLastMsg(), "选取税控设备发票类型时异常");

  // Any other refusal: no purchase query.
  AddFault("JKSJCX", "refuse", "监控数据读取失败");
  const int gpBefore = Calls("GPXXCX");
  EXPECT_EQ(mgr_->QueryMonitorData(info), -1);
  EXPECT_EQ(mgr_->GetLastMsg(), "监控数据读取失败");
  EXPECT_EQ(Calls("GPXXCX"), gpBefore);

  // Each fault added here is used up by one request, so with none left the fourth query succeeds.
  EXPECT_EQ(mgr_->QueryMonitorData(info), 0);
}

TEST_F(ManagerTest, AnswersUpToTheFullAreaAreReadWhole) {
  // The head is 47 characters and the tail 23, so 953 padding characters make the answer exactly
  // 1023 bytes.
  std::string raw = "<business><returncode>0</returncode><returnmsg>";
  raw += std::string(1023 - raw.size() - std::string("</returnmsg></business>").size(), 'x');
  raw += "</returnmsg></business>";
  ASSERT_EQ(raw.size(), 1023u);
  EditState([&](skpsim::DiskState& s) {
    skpsim::Fault f;
    f.ids = {"SKPXXCX"};
    f.kind = "raw";
    f.answer = raw;
    s.faults.push_back(f);
  });
  // OperateDisk must return the whole answer, not cut short.
  EXPECT_EQ(mgr_->OperateDisk(
                "<?xml version=\"1.0\" encoding=\"gbk\" ?><business comment=\"税控盘信息查询\"  id=\"SKPXXCX\">"
                "<body yylxdm=\"1\"><input><skpkl>88888888</skpkl></input></body></business>"),
            raw);
}

TEST_F(ManagerTest, AnAnswerThatIsNoGbkTextIsRefused) {
  // An answer that is not valid GBK makes the request fail and is noted in the day log.
  AddFault("SKPXXCX", "garbage");
  EXPECT_EQ(mgr_->CheckKey("88888888", true), -1);
  EXPECT_NE(DayLog().find("税控盘返回的不是有效的GBK文本"), std::string::npos);
}

// With no library in the folder, the manager is not usable. Each of the five calls fails, showing
// one "插件没有安装" box: four return -1 and OperateDisk returns "". Nothing reaches the disk.
TEST_F(ManagerTest, WithoutTheLibraryEveryRequestFailsWithOneBoxEach) {
  CSKPMgr missing((root_ / "noskp").string() + "/", ctx_);
  EXPECT_FALSE(missing.IsUsable());
  std::string a, b;
  __FPINFO info;
  __SKPINFO rec = DiskInfo();
  EXPECT_EQ(missing.CheckKey("88888888", true), -1);
  EXPECT_EQ(missing.GetLastMsg(), "插件没有安装");
  EXPECT_EQ(missing.QueryCurrentNo("026", a, b), -1);
  EXPECT_EQ(missing.QueryMonitorData(rec), -1);
  EXPECT_EQ(missing.QueryInvoice("026", "1", "2", info, a), -1);
  EXPECT_EQ(missing.GetLastMsg(), "插件没有安装");
  EXPECT_EQ(missing.OperateDisk("<business/>"), "");
  const auto boxes = plat::UiService::Recorded();
  ASSERT_EQ(boxes.size(), 5u);
  for (const auto& box : boxes) EXPECT_EQ(box.text, "插件没有安装");
  EXPECT_TRUE(Journal().empty());
}

// A box waits for the main thread; a caller holding the manager must not show it before it lets go,
// or a main thread waiting for the manager would never show it.
TEST_F(ManagerTest, TheBoxOfAHeldRequestWaitsUntilTheManagerIsReleased) {
  // While the Unit lock is held, the two failures record no box; both boxes appear once the lock
  // leaves scope.
  CSKPMgr missing((root_ / "noskp").string() + "/", ctx_);
  {
    TdkLock unit = missing.Unit();
    EXPECT_EQ(missing.OperateDisk("<business/>"), "");
    EXPECT_EQ(missing.OperateDisk("<business/>"), "");
    EXPECT_TRUE(plat::UiService::Recorded().empty());
  }
  EXPECT_EQ(plat::UiService::Recorded().size(), 2u);
}

}  // namespace
}  // namespace tdk_test
