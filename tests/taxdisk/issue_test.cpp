// Issuing on the simulated disk: the table of disk scripts (result, calls, result file, row, job
// file), the result file byte for byte, and the job-file cases of the issuer.
#include <functional>
#include <string>
#include <vector>

#include "Base64.h"
#include "BrLocalData.h"
#include "BrMakeDZFPSKP.h"
#include "Gbk.h"
#include "InvoiceDocs.h"
#include "InvoiceSchema.h"
#include "IssueAttempt.h"
#include "IssuedLedger.h"
#include "UploadedMarks.h"
#include "TdkTestSupport.h"

namespace tdk_test {
namespace {


std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) text.replace(p, from.size(), to);
  return text;
}

std::string Decoded(const std::string& sk, const std::string& element) { return Base64Decode(Tag(sk, element)); }

// The issue requests the disk received (the current-number queries before each are left out).
std::vector<skpsim::JournalRecord> FpkjOf(const std::vector<skpsim::JournalRecord>& all) {
  std::vector<skpsim::JournalRecord> out;
  for (const auto& r : all)
    if (r.id == "FPKJ") out.push_back(r);
  return out;
}

class IssueTest : public TaxdiskTest {
 protected:
  std::vector<skpsim::JournalRecord> Fpkj() { return FpkjOf(Journal()); }
};

// Done when: a job file is issued on the disk, recorded, its result file written and the job gone.
TEST_F(IssueTest, AJobFileIsIssuedRecordedAndRemovedWithItsResultFileByteForByte) {
  const std::string request = FixtureRequest();
  const fs::path job = YunFile("TV20240315000001.txt");
  WriteFile(job, JobContent(request));

  BrMakeDZFPSKP maker(ctx_);
  ASSERT_EQ(maker.IssueFromFile(job.string(), true), 0);

  const auto journal = Fpkj();
  ASSERT_EQ(journal.size(), 1u);
  const std::string golden = Data("golden_fpkj_request.txt");
  EXPECT_EQ(journal[0].request,
            Replace(Replace(golden, "<skpkl>88888888</", "<skpkl>***</"), "<keypwd>12345678</", "<keypwd>***</"));
  EXPECT_EQ(journal[0].skpklOk, std::optional<bool>(true));
  const std::string answer = journal[0].answer;
  ASSERT_EQ(Tag(answer, "returncode"), "0");

  // The result file keeps the request without the disk passwords.
  const std::string stored =
      Replace(Replace(golden, "<skpkl>88888888</skpkl>", "<skpkl></skpkl>"), "<keypwd>12345678</keypwd>", "<keypwd></keypwd>");
  const std::string content = "<nRet>0</nRet><data>" + Base64Encode(answer) + "</data><sSKInvoiceXml>" +
                              Base64Encode(stored) + "</sSKInvoiceXml><AIncData>" + Base64Encode(request) + "</AIncData>";
  EXPECT_EQ(ReadFile(SkFile("TV20240315000001")), content + "\r\n");
  EXPECT_FALSE(fs::exists(job));

  ASSERT_EQ(Rows(), 1);
  const std::string serial = "TV20240315000001";
  EXPECT_EQ(Column(serial, "C_FPLXDM"), "026");
  EXPECT_EQ(Column(serial, "C_KPLX"), "0");
  EXPECT_EQ(Column(serial, "C_SKP_NO"), "661700000001");
  EXPECT_EQ(Column(serial, "C_XSF_NSRSBH"), "91330100MA2KTEST01");
  EXPECT_EQ(Column(serial, "C_XSF_MC"), "演示商贸有限公司");
  EXPECT_EQ(Column(serial, "C_FPDM"), "050003521100");
  EXPECT_EQ(Column(serial, "C_FPHM"), "00000001");
  EXPECT_EQ(Column(serial, "C_JYM"), Tag(answer, "skm"));
  EXPECT_EQ(Column(serial, "C_KPRQ"), "20240315101112");
  EXPECT_EQ(Column(serial, "C_BZ"), "房号 8012 含早餐");
  EXPECT_EQ(Column(serial, "C_HYLX"), "1");
  EXPECT_EQ(Column(serial, "C_DATA"), content);
  EXPECT_EQ(Column(serial, "C_STATE"), "");

  EXPECT_EQ(State().issued.size(), 1u);
  const std::string log = DayLog();
  EXPECT_EQ(log.find("88888888"), std::string::npos) << log;
}

TEST_F(IssueTest, DiskScripts) {
  auto refuse = [](const std::string& msg, const std::string& code = "1") {
    return [msg, code](IssueTest& t) { t.AddFault("FPKJ", "refuse", msg, 1, code); };
  };
  auto issueThenFail = [](const std::string& msg, const std::string& code = "1") {
    return [msg, code](IssueTest& t) { t.AddSlowIssueThenFail(msg, code); };
  };
  auto raw = [](const std::string& text) {
    return [text](IssueTest& t) {
      t.EditState([&](skpsim::DiskState& s) {
        skpsim::Fault f;
        f.ids = {"FPKJ"};
        f.kind = "raw";
        f.answer = text;
        s.faults.push_back(f);
      });
    };
  };
  using Script = std::function<void(IssueTest&)>;
  struct Case {
    std::string name;
    std::vector<Script> script;
    int calls;
    int result;
    bool resultFile;
    std::string fileCode, fileMsg;  // of the result document in a -99 file
    bool row;
    bool jobKept;
    bool settled = false;  // the disk issued although it reported a fault: its record gives the numbers
  };
  const std::string okWithUsbMsg =
      "<business><fplxdm>026</fplxdm><fpdm>050003521100</fpdm><fphm>00000077</fphm><kprq>20240315101112</kprq>"
      "<skm>S77</skm><jym>J77</jym><returncode>0</returncode><returnmsg>没有USB设备</returnmsg></business>";
  const std::vector<Case> cases = {
      {"[ok]", {}, 1, 0, true, "", "", true, false},
      {"[fail, ok]", {refuse("税控盘忙")}, 2, 0, true, "", "", true, false},
      {"[fail, fail]", {refuse("税控盘忙"), refuse("发票数据校验失败", "3")}, 2, -99, true, "3", "发票数据校验失败", false, false},
      {"[fail, 没有USB设备]", {refuse("税控盘忙"), refuse("没有USB设备", "9001")}, 2, 4, false, "", "", false, true},
      {"clock fault", {[](IssueTest& t) { t.EditState([](skpsim::DiskState& s) { s.clockFault = true; }); }}, 2, 4,
       false, "", "", false, true},
      {"exception (answer no text) twice", {[](IssueTest& t) { t.AddFault("FPKJ", "garbage", "", 2); }}, 2, -99, true, "",
       "", false, false},
      {"[ok] whose message reads 没有USB设备", {raw(okWithUsbMsg)}, 1, 0, true, "", "", true, false},
      {"[fail, ok] whose message reads 没有USB设备", {refuse("税控盘忙"), raw(okWithUsbMsg)}, 2, 0, true, "", "", true, false},
      {"[fail, message containing 没有USB设备]", {refuse("税控盘忙"), refuse("错误:没有USB设备")}, 2, -99, true, "1",
       "错误:没有USB设备", false, false},
      // The disk issues and then reports a fault: it is asked what it issued, never asked again.
      {"issued, then 没有USB设备", {issueThenFail("没有USB设备", "9001")}, 1, 0, true, "", "", true, false, true},
      {"issued, then 税控设备时钟异常", {issueThenFail("税控设备时钟异常", "9007")}, 1, 0, true, "", "", true, false, true},
      {"issued, then a plain error code", {issueThenFail("发票写入失败", "5")}, 1, 0, true, "", "", true, false, true},
      {"refused, then issued and 没有USB设备", {refuse("税控盘忙"), issueThenFail("没有USB设备", "9001")}, 2, 0, true, "",
       "", true, false, true},
      // The disk cannot tell (its invoice query refused after the fault): nothing more is sent, the
      // job waits for the next scan.
      {"issued, then the disk cannot tell",
       {issueThenFail("没有USB设备", "9001"), [](IssueTest& t) { t.AddFault("FPCX", "refuse", "查询超时", 1, "1"); }},
       1, 4, false, "", "", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = "DS" + std::to_string(++n);
    EditState([](skpsim::DiskState& s) {
      s.faults.clear();
      s.clockFault = false;
    });
    for (const auto& step : c.script) step(*this);
    const size_t before = Fpkj().size();
    const size_t issuedBefore = State().issued.size();
    const fs::path job = YunFile(serial + ".txt");
    WriteFile(job, JobContent(FixtureRequest(serial)));

    BrMakeDZFPSKP maker(ctx_);
    EXPECT_EQ(maker.IssueFromFile(job.string(), false), c.result);
    if (c.jobKept && c.calls == 1) {
      EXPECT_NE(maker.GetErrorMsg(), "");
    } else {
      EXPECT_EQ(maker.GetErrorMsg(), "");
    }

    const auto journal = Fpkj();
    ASSERT_EQ(journal.size() - before, static_cast<size_t>(c.calls));
    if (c.calls == 2) {
      EXPECT_EQ(journal[before].request, journal[before + 1].request);
    }
    EXPECT_EQ(fs::exists(job), c.jobKept);
    EXPECT_EQ(Rows("C_FPQQLSH = '" + serial + "'"), c.row ? 1 : 0);
    ASSERT_EQ(fs::exists(SkFile(serial)), c.resultFile);
    if (!c.resultFile) continue;
    const std::string sk = ReadFile(SkFile(serial));
    EXPECT_EQ(Tag(sk, "nRet"), std::to_string(c.result));
    EXPECT_EQ(Decoded(sk, "AIncData"), FixtureRequest(serial));
    if (c.settled) {
      // The row and the result file hold the invoice the disk issued, from its own record.
      const auto state = State();
      ASSERT_EQ(state.issued.size(), issuedBefore + 1);
      const auto& issued = state.issued.back();
      EXPECT_EQ(Column(serial, "C_FPHM"), issued.fphm);
      EXPECT_EQ(Tag(Decoded(sk, "data"), "fphm"), issued.fphm);
      EXPECT_EQ(Tag(Decoded(sk, "data"), "skm"), issued.skm);
      EXPECT_EQ(Tag(Decoded(sk, "data"), "returncode"), "0");
    } else if (c.result == 0) {
      // The data is the disk's own answer of the successful attempt, and the row took its numbers.
      EXPECT_EQ(Decoded(sk, "data"), journal.back().answer);
      EXPECT_EQ(Column(serial, "C_FPHM"), Tag(journal.back().answer, "fphm"));
      EXPECT_EQ(Column(serial, "C_FPDM"), "050003521100");
    } else {
      const std::string doc = Decoded(sk, "data");
      EXPECT_EQ(doc, MakeFPKJResult(ctx_, serial,
                                    "<returncode>" + c.fileCode + "</returncode><returnmsg>" + c.fileMsg + "</returnmsg>",
                                    "", ""));
    }
  }
}

TEST_F(IssueTest, WithoutADiskManagerBothAttemptsFail) {
  ctx_.SetSkpMgr(nullptr);
  WriteFile(YunFile("NM1.txt"), JobContent(FixtureRequest("NM1")));
  BrMakeDZFPSKP maker(ctx_);
  EXPECT_EQ(maker.IssueFromFile(YunFile("NM1.txt").string(), true), -99);
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(Tag(Decoded(ReadFile(SkFile("NM1")), "data"), "fpqqlsh"), "NM1");
  EXPECT_NE(DayLog().find("OperateAPIDll catch:"), std::string::npos);
}

TEST_F(IssueTest, JobFileCases) {
  BrMakeDZFPSKP maker(ctx_);

  // An empty file: a result document waits in upload_cloud, the file goes, no disk call.
  WriteFile(YunFile("123.txt"), "");
  EXPECT_EQ(maker.IssueFromFile(YunFile("123.txt").string(), true), -1);
  EXPECT_FALSE(fs::exists(YunFile("123.txt")));
  const std::string pending = ReadFile(fs::path(ctx_.m_uploadCloudPath) / "123.txt");
  EXPECT_EQ(pending, plat::Utf8ToGbk(MakeFPKJResult(ctx_, "123",
                                                    "<returncode>-2</returncode><returnmsg>接受到的开票文件为空</returnmsg>",
                                                    "", "")) + "\r\n");

  // A serial number that already has a row: removed without a disk call.
  __INVOICE row;
  row.FPQQLSH = "DUP1";
  ASSERT_EQ(BrLocalData(ctx_).SaveInvoice(row), 0);
  WriteFile(YunFile("DUP1.txt"), JobContent(FixtureRequest("DUP1")));
  EXPECT_EQ(maker.IssueFromFile(YunFile("DUP1.txt").string(), true), -1);
  EXPECT_FALSE(fs::exists(YunFile("DUP1.txt")));

  EXPECT_EQ(maker.GetErrorMsg(), "该流水号已开具发票，发票代码:,发票号码:");

  // Files that cannot be read stay, and the failure says why; none counts as success. A queued job
  // whose content can never be issued is reported to the cloud as a failure (a result document in
  // upload_cloud) and put aside in yun_file/bad, so that no later scan takes it again.
  struct Kept {
    std::string name, content;
    std::string why;  // part of the error text
    bool reported;    // told to the cloud and moved aside; else kept where it is
  };
  const std::vector<Kept> kept = {
      {"nodata.txt", "no data element here\r\n", "data", true},
      {"emptydata.txt", "<data></data>\r\n", "data", true},
      {"crlf.txt", "<data>" + Base64Encode(FixtureRequest("CR1")).insert(20, "\r\n") + "</data>", "Base64", true},
      {"notutf8.txt", "<data>" + Base64Encode("\xff\xfe\xfd") + "</data>", "UTF-8", true},
      {"notgbk.txt", JobContent(FixtureRequest("NG1")) + "\xff\xff", "GBK", false},
      {"folder.txt", "", "不是普通文件", false},
      {"notxml.txt", JobContent("<REQUEST_COMMON_FPKJ><FPQQLSH>NX1</FPQQLSH>"), "", true},
      {"unsafe.txt", JobContent(FixtureRequest("../../escape")), "FPQQLSH不合法！", true},
  };
  for (const auto& k : kept) {
    SCOPED_TRACE(k.name);
    if (k.name == "folder.txt") {
      fs::create_directories(YunFile(k.name));
    } else {
      WriteFile(YunFile(k.name), k.content);
    }
    EXPECT_EQ(maker.IssueFromFile(YunFile(k.name).string(), true), -1);
    EXPECT_NE(maker.GetErrorMsg().find(k.why), std::string::npos) << maker.GetErrorMsg();
    EXPECT_EQ(fs::exists(YunFile(k.name)), !k.reported);
    EXPECT_EQ(fs::exists(YunFile("bad") / k.name), k.reported);
    const fs::path report = fs::path(ctx_.m_uploadCloudPath) / k.name;
    EXPECT_EQ(fs::exists(report), k.reported);
    if (k.reported) {
      const std::string doc = plat::GbkToUtf8(ReadFile(report));
      EXPECT_EQ(Tag(doc, "returncode"), "-3");
      EXPECT_NE(Tag(doc, "returnmsg").find("开票数据格式错误"), std::string::npos) << doc;
      // Scanned again: nothing left to take, nothing reported again.
      fs::remove(report);
      EXPECT_EQ(maker.IssueFromFile(YunFile(k.name).string(), true), -1);
      EXPECT_FALSE(fs::exists(report));
    }
  }
  // A file an ERP program names in a folder of its own is its own: it stays, nothing is reported.
  fs::create_directories(root_ / "erp");
  WriteFile(root_ / "erp" / "notxml2.txt", JobContent("<REQUEST_COMMON_FPKJ><FPQQLSH>NX2</FPQQLSH>"));
  EXPECT_EQ(maker.IssueFromFile((root_ / "erp" / "notxml2.txt").string(), true), -1);
  EXPECT_TRUE(fs::exists(root_ / "erp" / "notxml2.txt"));
  EXPECT_FALSE(fs::exists(fs::path(ctx_.m_uploadCloudPath) / "notxml2.txt"));
  EXPECT_FALSE(fs::exists(fs::path(ctx_.m_uploadCloudPath) / "notgbk.txt")) << "an unreadable file is not empty";
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(Files(ctx_.m_skFilePath).size(), 0u);
  EXPECT_FALSE(fs::exists(root_ / "escape.sk"));

  // A job file as the push saver writes it, without CR LF, is issued the same way.
  WriteFile(YunFile("PUSH1.txt"), JobContent(FixtureRequest("PUSH1"), false));
  EXPECT_EQ(maker.IssueFromFile(YunFile("PUSH1.txt").string(), true), 0);
  EXPECT_FALSE(fs::exists(YunFile("PUSH1.txt")));
  EXPECT_TRUE(fs::exists(SkFile("PUSH1")));

  // A file that is gone (taken by another caller) writes nothing.
  EXPECT_EQ(maker.IssueFromFile(YunFile("gone.txt").string(), true), -1);
  EXPECT_FALSE(fs::exists(fs::path(ctx_.m_uploadCloudPath) / "gone.txt"));
  EXPECT_EQ(Calls("FPKJ"), 1);
}

// A store that fails after the disk issued must not let the same request be issued again.
TEST_F(IssueTest, AnIssuedSerialIsNotIssuedAgainWhenItsRowWasNotStored) {
  sqlite3* db = ctx_.m_db;
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open((ctx_.m_dataPath + "data3.db").c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  // The disk issued, the row could not be stored: not answered as issued, no result file yet (the
  // upload would take it before the row is safe), the job kept, the attempt open.
  BrMakeDZFPSKP maker(ctx_);
  WriteFile(YunFile("NR1.txt"), JobContent(FixtureRequest("NR1")));
  EXPECT_EQ(maker.IssueFromFile(YunFile("NR1.txt").string(), true), 4);
  EXPECT_NE(maker.GetErrorMsg().find("本地记录保存未完成"), std::string::npos) << maker.GetErrorMsg();
  EXPECT_TRUE(fs::exists(YunFile("NR1.txt")));
  EXPECT_FALSE(fs::exists(SkFile("NR1")));
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  ASSERT_EQ(ctx_.m_db, db);
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(BrMakeDZFPSKP::WasIssued(ctx_, "NR1"));

  // The cloud hands the same request over again: the ledger settles it, and the row and the
  // result file are stored now, without a second issue.
  WriteFile(YunFile("NR1-again.txt"), JobContent(FixtureRequest("NR1")));
  EXPECT_EQ(maker.IssueFromFile(YunFile("NR1-again.txt").string(), true), 0);
  EXPECT_FALSE(fs::exists(YunFile("NR1-again.txt")));
  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Column("NR1", "C_FPHM"), State().issued.back().fphm);
  EXPECT_FALSE(BrMakeDZFPSKP::WasIssued(ctx_, "NR1"));

  // Once stored, a further re-send is answered as already issued, with the invoice's numbers.
  WriteFile(YunFile("NR1-third.txt"), JobContent(FixtureRequest("NR1")));
  EXPECT_EQ(maker.IssueFromFile(YunFile("NR1-third.txt").string(), true), -1);
  EXPECT_EQ(maker.GetErrorMsg(), "该流水号已开具发票，发票代码:050003521100,发票号码:" + State().issued.back().fphm);
  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_TRUE(fs::exists(SkFile("NR1")));
}

// The database goes (deleted, replaced by an empty one): what was issued is still known. A re-sent
// serial is refused without a disk call, its row rebuilt from the ledger; the start-up rebuilds the
// other rows; a row of an invoice from before the ledger is added to it.
TEST_F(IssueTest, IssuedSerialsSurviveTheLossOfTheDatabase) {
  BrMakeDZFPSKP maker(ctx_);
  for (const char* serial : {"LG1", "LG2", "LG3"}) {
    WriteFile(YunFile(std::string(serial) + ".txt"), JobContent(FixtureRequest(serial)));
    ASSERT_EQ(maker.IssueFromFile(YunFile(std::string(serial) + ".txt").string(), true), 0);
  }
  const std::string lg2Row = Column("LG2", "C_DATA");
  const std::string lg2Number = Column("LG2", "C_FPHM");
  IssuedRecord byNumber;
  ASSERT_EQ(IssuedLedger::FindByNumber(ctx_, Column("LG2", "C_FPDM"), lg2Number, &byNumber), IssuedLedger::Found::Yes);
  EXPECT_EQ(byNumber.serial, "LG2");
  EXPECT_EQ(byNumber.content, lg2Row);
  EXPECT_EQ(IssuedLedger::FindByNumber(ctx_, Column("LG2", "C_FPDM"), "99999999"), IssuedLedger::Found::No);

  // The database is lost; a fresh, empty one takes its place.
  sqlite3_close(ctx_.m_db);
  fs::remove(ctx_.m_dataPath + "data3.db");
  ASSERT_EQ(sqlite3_open((ctx_.m_dataPath + "data3.db").c_str(), &ctx_.m_db), SQLITE_OK);
  ASSERT_EQ(CreateInvoiceSchema(ctx_.m_db), 0);
  for (const auto& f : Files(ctx_.m_skFilePath)) fs::remove(fs::path(ctx_.m_skFilePath) / f);  // uploaded

  WriteFile(YunFile("LG2.txt"), JobContent(FixtureRequest("LG2")));
  EXPECT_EQ(maker.IssueFromFile(YunFile("LG2.txt").string(), true), -1);
  EXPECT_EQ(maker.GetErrorMsg(), "该流水号已开具发票，发票代码:050003521100,发票号码:" + lg2Number);
  EXPECT_FALSE(fs::exists(YunFile("LG2.txt")));
  EXPECT_EQ(Calls("FPKJ"), 3);
  EXPECT_EQ(Column("LG2", "C_DATA"), lg2Row);
  EXPECT_FALSE(fs::exists(SkFile("LG2"))) << "an uploaded invoice is not uploaded again";

  // A row from before the ledger (its ledger line missing) joins the ledger at start-up.
  __INVOICE old;
  old.FPQQLSH = "OLD1";
  old.FPDM = "050003521100";
  old.FPHM = "00000777";
  old.DATA = "<nRet>0</nRet><data>" + Base64Encode("<fpdm>050003521100</fpdm><fphm>00000777</fphm>") + "</data>";
  ASSERT_EQ(BrLocalData(ctx_).SaveInvoice(old), 0);
  BrMakeDZFPSKP::SettleOpenAttempts(ctx_);
  EXPECT_EQ(Rows(), 4);
  EXPECT_EQ(Column("LG1", "C_FPHM"), State().issued[0].fphm);
  EXPECT_EQ(Column("LG3", "C_XSF_NSRSBH"), Tag(FixtureRequest("LG3"), "XSF_NSRSBH"));
  EXPECT_EQ(IssuedLedger::FindBySerial(ctx_, "OLD1"), IssuedLedger::Found::Yes);
  for (const auto& name : Files(ctx_.m_skFilePath)) EXPECT_NE(fs::path(name).extension(), ".sk") << name;

  // Even without any row, a serial the ledger knows is not issued again.
  ASSERT_EQ(sqlite3_exec(ctx_.m_db, "delete from t_invoice", nullptr, nullptr, nullptr), SQLITE_OK);
  WriteFile(YunFile("LG3.txt"), JobContent(FixtureRequest("LG3")));
  EXPECT_EQ(maker.IssueFromFile(YunFile("LG3.txt").string(), true), -1);
  EXPECT_EQ(Calls("FPKJ"), 3);
}

// The result folder goes (a power cut took it with its entry never synced, or it was deleted):
// the start writes again the result file of every issued invoice whose upload never finished,
// and none of one that was uploaded, or of one issued before the list of finished uploads began.
TEST_F(IssueTest, ResultFilesLostWithTheirFolderComeBackForInvoicesNotYetUploaded) {
  BrMakeDZFPSKP::SettleOpenAttempts(ctx_);  // a first start: the list of finished uploads begins
  BrMakeDZFPSKP maker(ctx_);
  for (const char* serial : {"RB1", "RB2", "RB3"}) {
    WriteFile(YunFile(std::string(serial) + ".txt"), JobContent(FixtureRequest(serial)));
    ASSERT_EQ(maker.IssueFromFile(YunFile(std::string(serial) + ".txt").string(), true), 0);
  }
  const std::string rb1 = ReadFile(SkFile("RB1"));
  ASSERT_TRUE(uploaded::Mark(ctx_, "RB2"));  // its upload finished
  fs::remove_all(ctx_.m_skFilePath);
  fs::create_directories(ctx_.m_skFilePath);

  BrMakeDZFPSKP::SettleOpenAttempts(ctx_);
  EXPECT_EQ(ReadFile(SkFile("RB1")), rb1);
  EXPECT_FALSE(fs::exists(SkFile("RB2")));
  EXPECT_TRUE(fs::exists(SkFile("RB3")));
  EXPECT_EQ(Calls("FPKJ"), 3);

  // Checked once per folder: a file the upload removes later is not written again at the next start.
  fs::remove(SkFile("RB1"));
  BrMakeDZFPSKP::SettleOpenAttempts(ctx_);
  EXPECT_FALSE(fs::exists(SkFile("RB1")));
}

// A ledger that cannot be read answers nobody's question: a serial it might know is not issued.
// One that cannot be written leaves the attempt open and the answer not 0.
// A job file already gone when its caller's turn came (another road issued it from the same file):
// the caller is told what became of the serial the file was named after, never "开具文件不存在" for
// an issued invoice.
TEST_F(IssueTest, AJobFileAlreadyGoneIsAnsweredByItsSerial) {
  BrMakeDZFPSKP first(ctx_);
  WriteFile(YunFile("GONE1.txt"), JobContent(FixtureRequest("GONE1")));
  ASSERT_EQ(first.IssueFromFile(YunFile("GONE1.txt").string(), false), 0);
  ASSERT_FALSE(fs::exists(YunFile("GONE1.txt")));
  struct Case {
    std::string name;
    std::function<void()> setup;
    int result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GONE1", [] {}, -1,
       "该流水号已开具发票，发票代码:" + Column("GONE1", "C_FPDM") + ",发票号码:" + Column("GONE1", "C_FPHM")},
      {"GONE1", [&] { fs::remove(IssuedLedger::Path(ctx_)); }, -1,
       "该流水号已开具发票，发票代码:" + Column("GONE1", "C_FPDM") + ",发票号码:" + Column("GONE1", "C_FPHM")},
      {"GONE2",
       [&] {
         fs::create_directories(IssueAttempt::Folder(ctx_));
         WriteFile(fs::path(IssueAttempt::Folder(ctx_)) / "GONE2.att", "");
       },
       4, "结果尚未确认"},
      {"GONE3", [] {}, -1, "开具文件不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    BrMakeDZFPSKP maker(ctx_);
    EXPECT_EQ(maker.IssueFromFile(YunFile(c.name + ".txt").string(), false), c.result);
    EXPECT_NE(maker.GetErrorMsg().find(c.error), std::string::npos) << maker.GetErrorMsg();
  }
  EXPECT_EQ(Calls("FPKJ"), 1);
}

TEST_F(IssueTest, AnUnusableLedgerIssuesNothingItCannotRecord) {
  BrMakeDZFPSKP maker(ctx_);
  fs::create_directories(IssuedLedger::Path(ctx_));  // a folder where the file should be
  WriteFile(YunFile("UL1.txt"), JobContent(FixtureRequest("UL1")));
  EXPECT_EQ(maker.IssueFromFile(YunFile("UL1.txt").string(), true), 4);
  EXPECT_TRUE(fs::exists(YunFile("UL1.txt")));
  EXPECT_EQ(Calls("FPKJ"), 0);
  fs::remove(IssuedLedger::Path(ctx_));

  // Absent for the check (a link to nowhere), but not writable when the invoice is stored (links
  // are not followed): the row alone is not enough for a 0, and no result file goes out yet.
  fs::create_symlink(root_ / "nowhere" / "ledger", IssuedLedger::Path(ctx_));
  EXPECT_EQ(maker.IssueFromFile(YunFile("UL1.txt").string(), true), 4);
  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_EQ(Rows("C_FPQQLSH = 'UL1'"), 1);
  EXPECT_FALSE(fs::exists(SkFile("UL1")));
  EXPECT_TRUE(BrMakeDZFPSKP::WasIssued(ctx_, "UL1"));

  // Writable again: the worker's settling completes it from the row, without the disk.
  fs::remove(IssuedLedger::Path(ctx_));
  BrMakeDZFPSKP::SettleOpenAttempts(ctx_, false);
  EXPECT_FALSE(BrMakeDZFPSKP::WasIssued(ctx_, "UL1"));
  EXPECT_TRUE(fs::exists(SkFile("UL1")));
  EXPECT_EQ(IssuedLedger::FindBySerial(ctx_, "UL1"), IssuedLedger::Found::Yes);
  EXPECT_EQ(maker.IssueFromFile(YunFile("UL1.txt").string(), true), -1);
  EXPECT_EQ(Calls("FPKJ"), 1);
}

// A ledger line that no longer reads, with the database lost as well: the line vouches for nothing,
// neither the serial nor the number it seems to show. Before anything is issued the disk is asked
// about the invoices the line may hold (the numbers between its good neighbours) and each is tied to
// its serial through the program's other records (the journal of asked numbers here). A re-send of
// the serial is recorded from the disk and not issued again; a line whose neighbours bound nothing
// holds every request.
class DamagedLedgerTest : public IssueTest {
 protected:
  // Requests that differ in their remark, as the invoices of different sales do.
  static std::string Request(const std::string& serial) {
    const std::string amount = std::to_string(300 + static_cast<unsigned char>(serial.back())) + ".00";
    return Replace(Replace(FixtureRequest(serial), "<BZ>房号 8012 含早餐</BZ>", "<BZ>" + serial + "</BZ>"),
                   "<HJJE>300.00</HJJE>", "<HJJE>" + amount + "</HJJE>");
  }
  void Issue(const std::string& serial, int expected = 0) {
    WriteFile(YunFile(serial + ".txt"), JobContent(Request(serial)));
    ASSERT_EQ(BrMakeDZFPSKP(ctx_).IssueFromFile(YunFile(serial + ".txt").string(), true), expected) << serial;
  }
  int Send(const std::string& serial, std::string* error = nullptr) {
    BrMakeDZFPSKP maker(ctx_);
    WriteFile(YunFile(serial + ".txt"), JobContent(Request(serial)));
    const int result = maker.IssueFromFile(YunFile(serial + ".txt").string(), true);
    if (error) *error = maker.GetErrorMsg();
    return result;
  }
  void Damage(const std::string& serial, std::size_t from, std::size_t to) {
    const fs::path ledger = IssuedLedger::Path(ctx_);
    std::string text = ReadFile(ledger);
    const std::size_t at = text.find("1|" + serial + "|");
    ASSERT_NE(at, std::string::npos);
    for (std::size_t i = at + from; i < at + to; ++i) text[i] = '#';
    WriteFile(ledger, text);
  }
  void LoseDatabase() {
    sqlite3_close(ctx_.m_db);
    fs::remove(ctx_.m_dataPath + "data3.db");
    ASSERT_EQ(sqlite3_open((ctx_.m_dataPath + "data3.db").c_str(), &ctx_.m_db), SQLITE_OK);
    ASSERT_EQ(CreateInvoiceSchema(ctx_.m_db), 0);
    BrMakeDZFPSKP::SettleOpenAttempts(ctx_);  // the start's rebuild: the good lines come back
    for (const auto& f : Files(ctx_.m_skFilePath)) fs::remove(fs::path(ctx_.m_skFilePath) / f);  // uploaded
  }
};

TEST_F(DamagedLedgerTest, AReSentSerialOfADamagedLineIsSettledByTheDiskNotIssuedAgain) {
  struct Case {
    std::string label;
    std::size_t from, to;  // bytes of the line (from its start) overwritten
    int answer;            // to the re-send
  };
  // Whether the line still seems to name the serial or not, its invoice is tied through the journal.
  for (const Case& c : {Case{"content", 400, 420, 0}, Case{"serial and number", 2, 30, 0}}) {
    SCOPED_TRACE(c.label);
    const std::string p = c.label == "content" ? "DC" : "DN";
    for (int i = 1; i <= 3; ++i) Issue(p + std::to_string(i));
    const std::string number = Column(p + "2", "C_FPHM");
    const int issued = Calls("FPKJ");
    Damage(p + "2", c.from, c.to);
    LoseDatabase();
    EXPECT_EQ(Rows("C_FPQQLSH = '" + p + "2'"), 0);
    EXPECT_EQ(Rows("C_FPQQLSH in ('" + p + "1', '" + p + "3')"), 2);
    EXPECT_NE(DayLog().find("行无法读取，其发票记录无法补存"), std::string::npos);

    std::string error;
    EXPECT_EQ(Send(p + "2", &error), c.answer) << error;
    EXPECT_EQ(Calls("FPKJ"), issued) << "issued twice";
    if (c.answer != 0) {
      EXPECT_NE(error.find("人工核对"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(Column(p + "2", "C_FPHM"), number);
    IssuedRecord again;
    ASSERT_EQ(IssuedLedger::FindBySerial(ctx_, p + "2", &again), IssuedLedger::Found::Yes);
    EXPECT_EQ(again.fphm, number);
    // From now on the usual check answers, without asking the disk.
    const int queries = Calls("FPCX");
    EXPECT_EQ(Send(p + "2", &error), -1);
    EXPECT_NE(error.find("该流水号已开具发票"), std::string::npos) << error;
    Issue(p + "4");
    EXPECT_EQ(Calls("FPCX"), queries);
    EXPECT_EQ(Calls("FPKJ"), issued + 1);
  }
}

TEST_F(DamagedLedgerTest, OtherRequestsAreIssuedOnlyOnceTheLinesInvoiceIsTied) {
  for (const char* s : {"DO1", "DO2", "DO3"}) Issue(s);
  // The line still shows DO2 with its invoice, but that is not believed: the disk is asked about the
  // number between its neighbours, the journal ties it to DO2, and the tie is kept, so the next
  // request does not ask again.
  Damage("DO2", 400, 420);
  LoseDatabase();
  int queries = Calls("FPCX");
  Issue("DO4");
  EXPECT_GT(Calls("FPCX"), queries);
  EXPECT_EQ(Calls("FPKJ"), 4);
  EXPECT_NE(ReadFile(checked::TiesPath(ctx_)).find("|DO2|"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(ctx_.m_dataPath) / "ledger.checked")) << "the merchant's file is never written";
  // Once every number the line may hold is tied, other requests ask the disk nothing about it: one
  // number query, the issue's own.
  queries = Calls("FPCX");
  const int numberQueries = Calls("GPXXCX");
  Issue("DO5");
  EXPECT_EQ(Calls("FPCX"), queries);
  EXPECT_EQ(Calls("GPXXCX"), numberQueries + 1);
  EXPECT_EQ(Calls("FPKJ"), 5);

  // Its serial and number unreadable: the same, and DO3 sent again is recorded from the disk, never
  // issued again.
  Damage("DO3", 2, 30);
  LoseDatabase();
  Issue("DO6");
  EXPECT_EQ(Calls("FPKJ"), 6);
  std::string error;
  EXPECT_EQ(Send("DO3", &error), 0) << error;
  EXPECT_EQ(Calls("FPKJ"), 6);
  EXPECT_EQ(Rows("C_FPQQLSH = 'DO3'"), 1);

  // The disk cannot be asked: nothing is issued, the request waits.
  Damage("DO6", 2, 30);
  LoseDatabase();
  AddFault("FPCX", "refuse", "查询失败", 10);
  EXPECT_EQ(Send("DO7", &error), 4);
  EXPECT_EQ(Calls("FPKJ"), 6);
  EXPECT_TRUE(fs::exists(YunFile("DO7.txt")));
}

// Other software issued a hundred invoices after the last good line: the damaged line can hold only a
// number this program asked for (the journal spans it), so the gap is no reason to hold anything:
// its invoice is tied to DW2 and DW3 is issued. Without the journal nothing narrows the gap, and
// every request waits for a person.
TEST_F(DamagedLedgerTest, AWideGapIsNarrowedByTheJournalOfAskedNumbers) {
  Issue("DW1");
  Issue("DW2");
  EditState([](skpsim::DiskState& s) { tvtest::IssueOutside(s, 100); });
  Damage("DW2", 2, 30);
  LoseDatabase();
  std::string error;
  EXPECT_EQ(Send("DW3", &error), 0) << error;
  EXPECT_EQ(Calls("FPKJ"), 3);
  EXPECT_NE(ReadFile(checked::TiesPath(ctx_)).find("|DW2|"), std::string::npos);

  // Without the journal the gap is read through the disk's account of each number, once: the
  // invoices of other software (other amounts) rule out every request; DW3's invoice does not (the
  // disk reports no remark) once nothing ties it (its result file went up): DW3 waits for the
  // merchant, and asking again costs the disk nothing until the list changes.
  Damage("DW3", 2, 30);
  fs::remove(IssueAttempt::Folder(ctx_) + "asked.journal");
  LoseDatabase();
  std::string code, number;
  EditState([&](skpsim::DiskState& s) {
    for (const auto& inv : s.issued)
      if (inv.bz.find("DW3") != std::string::npos) {
        code = inv.fpdm;
        number = inv.fphm;
      }
  });
  EXPECT_EQ(Send("DW4", &error), 0) << error;
  EXPECT_EQ(Send("DW3", &error), 4);
  EXPECT_EQ(error.find("相距过远"), std::string::npos) << error;
  EXPECT_NE(error.find("“" + code + "," + number + ",DW3”"), std::string::npos) << error;
  const int queries = Calls("FPCX") + Calls("GPXXCX");
  EXPECT_EQ(Send("DW3", &error), 4);
  EXPECT_EQ(Calls("FPCX") + Calls("GPXXCX"), queries) << "a held request costs the disk nothing";
  WriteFile(fs::path(ctx_.m_dataPath) / "ledger.checked", code + "," + number + ",DW3\n");
  EXPECT_EQ(Send("DW3", &error), 0) << error;
  EXPECT_EQ(Calls("FPKJ"), 4) << "issued twice";
  EXPECT_EQ(Column("DW3", "C_FPHM"), number);
}

// A span too wide to read through (more numbers than the program asks the disk about) holds the
// requests that reach it; the merchant releases one the disk's software shows no invoice of with a
// line "-,-,serial".
TEST_F(DamagedLedgerTest, ATooWideGapIsReleasedPerRequestByTheMerchantsList) {
  Issue("DX1");
  Issue("DX2");
  const std::string resultFile = ReadFile(SkFile("DX2"));
  EditState([](skpsim::DiskState& s) {
    s.stock["026"].next += 5000;
    s.stock["026"].last += 10000;
  });
  Damage("DX2", 2, 30);
  fs::remove(IssueAttempt::Folder(ctx_) + "asked.journal");
  LoseDatabase();
  std::string error;
  EXPECT_EQ(Send("DX3", &error), 4);
  EXPECT_NE(error.find("相距过远"), std::string::npos) << error;
  EXPECT_NE(error.find("-,-,DX3"), std::string::npos) << error;
  EXPECT_EQ(Calls("FPKJ"), 2);
  WriteFile(fs::path(ctx_.m_dataPath) / "ledger.checked", "-,-,DX3\n");
  EXPECT_EQ(Send("DX3", &error), 0) << error;
  EXPECT_EQ(Calls("FPKJ"), 3);

  // "-,-," for the damaged line's own serial, whose result file still waits in sk_file: the records
  // show it issued, so the line is refused and shown, and nothing is issued twice.
  WriteFile(SkFile("DX2"), resultFile);
  std::string shown;
  ctx_.ui.setHeldText = [&](const std::string& text) { shown = text; };
  WriteFile(fs::path(ctx_.m_dataPath) / "ledger.checked", "-,-,DX3\n-,-,DX2\n");
  EXPECT_EQ(Send("DX2", &error), 4) << error;
  EXPECT_EQ(Calls("FPKJ"), 3) << "issued twice";
  EXPECT_NE(shown.find("\n流水号DX2："), std::string::npos) << shown;
  EXPECT_NE(shown.find("已核对发票清单第2行“-,-,DX2”不予采用"), std::string::npos) << shown;
}

// The only line, unreadable from its start, and no journal to tie its invoice: the numbers before
// the disk's current one are asked about; the invoice nothing ties holds only the request its
// amounts do not rule out, until the merchant names its owner in ledger.checked.
TEST_F(DamagedLedgerTest, AnInvoiceNothingTiesHoldsOnlyWhatItMayBeUntilTheMerchantNamesItsOwner) {
  Issue("DH1");
  const std::string code = Column("DH1", "C_FPDM");
  const std::string number = Column("DH1", "C_FPHM");
  Damage("DH1", 0, 40);
  fs::remove(IssueAttempt::Folder(ctx_) + "asked.journal");
  LoseDatabase();
  std::string shown;
  ctx_.ui.setHeldText = [&](const std::string& text) { shown = text; };
  std::string error;
  EXPECT_EQ(Send("DH1", &error), 4);
  // The window: where the day log is, and for the request the exact line that releases it.
  EXPECT_NE(shown.find("Veltranelog/log_"), std::string::npos) << shown;
  EXPECT_NE(shown.find("GBK"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n流水号DH1："), std::string::npos) << shown;
  EXPECT_NE(shown.find("写入一行“" + code + "," + number + ",DH1”"), std::string::npos) << shown;
  EXPECT_NE(error.find("人工核对"), std::string::npos) << error;
  EXPECT_NE(error.find("发票代码:" + code + ",发票号码:" + number), std::string::npos) << error;
  EXPECT_EQ(Send("DH2", &error), 0) << "other amounts: not that invoice's request. " << error;
  EXPECT_EQ(Calls("FPKJ"), 2);
  EXPECT_EQ(Send("DH1", &error), 4) << "still held";

  // A line that does not read is refused and shown; the good line after it still releases DH1.
  WriteFile(fs::path(ctx_.m_dataPath) / "ledger.checked", "发票 " + number + "\n" + code + "," + number + ",DH1\n");
  EXPECT_EQ(Send("DH1", &error), 0) << error;
  EXPECT_NE(shown.find("已核对发票清单第1行“发票 " + number + "”不予采用"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("流水号DH1："), std::string::npos) << shown;
  EXPECT_EQ(Calls("FPKJ"), 2) << "issued twice";
  EXPECT_EQ(Column("DH1", "C_FPHM"), number);
}

}  // namespace
}  // namespace tdk_test
