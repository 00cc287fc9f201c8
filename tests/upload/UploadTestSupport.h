#pragma once
// A per-test world for the upload steps: a scratch tree with the job folders (also the temporary
// folder, so day logs land in it), the cloud stand-in on a free loopback port, and a context that
// points at both. UploadDiskTest adds the simulated disk (the staged libKorrand_SKPC.so with a
// state file of this test) and a real data3.db.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QApplication>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppContext.h"
#include "Base64.h"
#include "CloudServer.h"
#include "DiskSupport.h"
#include "Gbk.h"
#include "LogFile.h"
#include "InvoiceSchema.h"
#include "SKPMgr.h"
#include "SkpState.h"
#include "TestSupport.h"
#include "XmlProtocol.h"

namespace upltest {

namespace fs = std::filesystem;
using tvtest::ReadFile;
using tvtest::ReadGbk;
using tvtest::WaitUntil;
using tvtest::WriteFile;
using tvtest::WriteGbk;

// The value between the first <name> and </name> ("" when absent).
inline std::string Tag(const std::string& text, const std::string& name) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  const auto a = text.find(open);
  if (a == std::string::npos) return {};
  // The close tag is searched only after the open tag, so Tag("<a>x</a>", "a") gives "x". A
  // missing tag and an empty value both give "", so a test cannot tell them apart.
  const auto b = text.find(close, a + open.size());
  if (b == std::string::npos) return {};
  return text.substr(a + open.size(), b - a - open.size());
}

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline void EnsureApplication() {
  if (QApplication::instance()) return;
  // QApplication keeps references to argc and argv, so they are static and outlive the call; the
  // early return means later calls reuse the first instance.
  static int argc = 1;
  static char name[] = "upload_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

// ---- documents as the issuer leaves them ----

inline const std::string kTaxNo = "91330100MA2KTEST01";
// These three values fill the seller fields of the documents below and the identity in ctx_, so
// tests can match them in what reaches the cloud.
inline const std::string kTaxName = "演示商贸有限公司";
inline const std::string kKeyNo = "661700000001";

// The disk's answer to an issue request.
inline std::string Answer(const std::string& type = "026", const std::string& fphm = "00000001") {
  // Only the type and number vary. The fixed code and the number together form the key that the sk
  // tests expect in the PDF address: 050003521100 followed by 00000001 gives
  // /pdf/05000352110000000001.pdf.
  return "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body yylxdm=\"1\"><output>"
         "<fplxdm>" + type + "</fplxdm><fpdm>050003521100</fpdm><fphm>" + fphm + "</fphm><kprq>20240315101112</kprq>"
         "<hjje>300.00</hjje><hjse>39.00</hjse><jshj>339.00</jshj><skm>0123+-*/4567</skm>"
         "<jym>12345678901234567890</jym><returncode>0</returncode><returnmsg>成功</returnmsg></output></body></business>";
}

// The disk issue request (lower-case elements, two item groups).
inline std::string DiskRequest(const std::string& kplx = "0") {
  // The second group has no spbm and no dj, so builders must cope with absent elements. kplx
  // reaches only the kplx element, while yfpdm/yfphm are always present for the red-invoice
  // remark.
  return "<?xml version=\"1.0\" encoding=\"gbk\" ?><business id=\"FPKJ\" comment=\"发票开具\"><body yylxdm=\"1\"><input>"
         "<fplxdm>026</fplxdm><kplx>" + kplx + "</kplx><xhdwsbh>" + kTaxNo + "</xhdwsbh><xhdwmc>" + kTaxName +
         "</xhdwmc><xhdwdzdh>杭州市 0571-1</xhdwdzdh><xhdwyhzh>工行 1</xhdwyhzh><ghdwsbh>91110000600000000X</ghdwsbh>"
         "<ghdwmc>北京某某科技有限公司</ghdwmc><ghdwdzdh></ghdwdzdh><ghdwyhzh></ghdwyhzh><kpr>王五</kpr><skr>张三</skr>"
         "<fhr>李四</fhr><yfpdm>044031900111</yfpdm><yfphm>12345678</yfphm><hjje>300.00</hjje><jshj>339.00</jshj>"
         "<hjse>39.00</hjse><kce></kce><bz>房号 8012</bz><fyxm count=\"2\"><group xh=\"1\"><fphxz>0</fphxz>"
         "<spmc>住宿服务</spmc><spbm>3070401000000000000</spbm><spsl>1</spsl><dj>200.00</dj><je>200.00</je>"
         "<sl>0.13</sl><se>26.00</se></group><group xh=\"2\"><fphxz>0</fphxz><spmc>餐饮服务</spmc><spsl>2</spsl>"
         "<dj>50.00</dj><je>100.00</je><sl>0.13</sl><se>13.00</se></group></fyxm></input></body></business>";
}

// The incoming invoice request (upper-case elements).
inline std::string Incoming(const std::string& serial, const std::string& type = "026", const std::string& kplx = "0") {
  // The second item lacks SPBM, ZXBM, DW, XMDJ, SL and SE, and the tests expect only the present
  // elements in the built lines. The channel identifiers (WX_OPENID and the others) and
  // GMF_DZYX/GMF_SJH exist only here, not in the disk request.
  return "<REQUEST_COMMON_FPKJ class=\"REQUEST_COMMON_FPKJ\"><FPQQLSH>" + serial + "</FPQQLSH><FPLXDM>" + type +
         "</FPLXDM><KPLX>" + kplx + "</KPLX><XSF_NSRSBH>" + kTaxNo + "</XSF_NSRSBH><XSF_MC>" + kTaxName +
         "</XSF_MC><XSF_DZDH>杭州市 0571-1</XSF_DZDH><XSF_YHZH>工行 1</XSF_YHZH><GMF_NSRSBH>91110000600000000X"
         "</GMF_NSRSBH><GMF_MC>北京某某科技有限公司</GMF_MC><GMF_DZDH></GMF_DZDH><GMF_YHZH></GMF_YHZH>"
         "<GMF_DZYX>a@b.cn</GMF_DZYX><GMF_SJH>13800000000</GMF_SJH><HJJE>300.00</HJJE><HJSE>39.00</HJSE>"
         "<JSHJ>339.00</JSHJ><KCE></KCE><BZ>房号 8012</BZ><SKR>张三</SKR><FHR>李四</FHR><KPR>王五</KPR>"
         "<YFP_DM>044031900111</YFP_DM><YFP_HM>12345678</YFP_HM><WX_OPENID>oWx123</WX_OPENID>"
         "<WX_ORDER_ID>W0001</WX_ORDER_ID><WX_APP_ID>wxapp9</WX_APP_ID><ZFB_UID></ZFB_UID><QJ_ORDER_ID>Q77"
         "</QJ_ORDER_ID><COMMON_FPKJ_XMXXS class=\"COMMON_FPKJ_XMXX\" size=\"2\"><COMMON_FPKJ_XMXX><FPHXZ>0</FPHXZ>"
         "<SPBM>3070401000000000000</SPBM><ZXBM>R01</ZXBM><XMMC>住宿服务</XMMC><DW>间</DW><XMSL>1</XMSL>"
         "<XMDJ>200.00</XMDJ><XMJE>200.00</XMJE><SL>0.13</SL><SE>26.00</SE></COMMON_FPKJ_XMXX><COMMON_FPKJ_XMXX>"
         "<FPHXZ>0</FPHXZ><XMMC>餐饮服务</XMMC><XMSL>2</XMSL><XMJE>100.00</XMJE></COMMON_FPKJ_XMXX>"
         "</COMMON_FPKJ_XMXXS></REQUEST_COMMON_FPKJ>";
}

// The result document the issuer makes in place of the answer for a refused issue.
inline std::string RefusedResult(const std::string& serial) {
  // returncode 1 and its returnmsg are what the failed-issue tests expect as the push's CODE and
  // MSG; every invoice field is empty.
  return "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body><output><fpqqlsh>" +
         serial + "</fpqqlsh><nsrsbh>" + kTaxNo + "</nsrsbh><nsrmc>" + kTaxName +
         "</nsrmc><fplxdm></fplxdm><fpdm></fpdm><fphm></fphm><kprq></kprq><hjje></hjje><skm></skm><jym></jym><ewm>"
         "</ewm><pdf_url></pdf_url><sp_url></sp_url><returncode>1</returncode><returnmsg>发票库存不足</returnmsg>"
         "</output></body></business>";
}

// A result file: each element present only when its text is given.
struct SkParts {
  // "0" means issued; the tests use any other value, such as "-99", for a failed issue, and then
  // put RefusedResult in answer.
  std::string nRet = "0";
  std::string answer;
  std::string ski;
  std::string inc;
  std::string skptype;
  // Clearing withInc drops AIncData entirely, which is different from an empty element; the job
  // files of such a result file are then named ".txt".
  bool withInc = true;
  bool withSkptype = false;
};

inline std::string SkText(const SkParts& p) {
  // Each part is Base64-encoded, so an empty string still yields its element with empty content.
  std::string text = "<nRet>" + p.nRet + "</nRet><data>" + Base64Encode(p.answer) + "</data><sSKInvoiceXml>" +
                     Base64Encode(p.ski) + "</sSKInvoiceXml>";
  if (p.withInc) text += "<AIncData>" + Base64Encode(p.inc) + "</AIncData>";
  if (p.withSkptype) text += "<skptype>" + p.skptype + "</skptype>";
  // The line ends in CRLF, matching the job files that tests compare as document + "\r\n".
  return text + "\r\n";
}

inline sim::CloudServer::Reply Refused(const std::string& msg = "拒绝") {
  // Used with server_.Script to make a named action fail for its next scripted requests.
  return sim::CloudServer::Code(1001, msg);
}

inline sim::CloudServer::Reply UploadRefused() {
  // Used with ScriptUpload, because the upload path is scripted apart from the named actions.
  return sim::CloudServer::Raw("<RESPONSE><RETURNCODE>1</RETURNCODE><RETURNMSG>上传数据解析失败</RETURNMSG></RESPONSE>");
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch tree comes first because every folder and environment change below lives under
    // root_.
    scratch_.emplace("upltest-");
    root_ = scratch_->path();
    // env_ records what it changes so that TearDown can restore it; DayLogs later reads root_/tmp.
    tvtest::UsePrivateFolders(root_, env_);
    SetLogFolderName("Veltranelog");

    ASSERT_GT(server_.Start(), 0);
    server_.SetRequireToken(false);
    SetCloudTimeouts({3000, 10000});

    const fs::path fp = root_ / "fp_file";
    // Every folder ends in "/" because code appends file names directly, as in m_dataPath +
    // "data3.db". Because of that slash, parent_path() of a folder gives the folder itself, so the
    // resume tests go up twice to reach dzfp_file.
    ctx_.m_appPath = (root_ / "app").string() + "/";
    ctx_.m_dataPath = (root_ / "data").string() + "/";
    ctx_.m_skFilePath = (fp / "sk_file").string() + "/";
    ctx_.m_dzfpUploadPath = (fp / "dzfp_file" / "upload").string() + "/";
    ctx_.m_uploadCloudPath = (fp / "dzfp_file" / "upload_cloud").string() + "/";
    // gen is nested in upload_cloud; Files lists only regular files, so it does not count the gen
    // folder as a file of upload_cloud.
    ctx_.m_genCloudPath = (fp / "dzfp_file" / "upload_cloud" / "gen").string() + "/";
    ctx_.m_yunFilePath = (fp / "yun_file").string() + "/";
    for (const std::string* dir : {&ctx_.m_appPath, &ctx_.m_dataPath, &ctx_.m_skFilePath, &ctx_.m_dzfpUploadPath,
                                   &ctx_.m_uploadCloudPath, &ctx_.m_genCloudPath, &ctx_.m_yunFilePath})
      fs::create_directories(*dir);
    ctx_.m_requrl = server_.BaseUrl();
    ctx_.m_upurl = server_.UploadUrl();
    ctx_.m_nsrsbh = kTaxNo;
    ctx_.m_nsrmc = kTaxName;
    ctx_.m_keyno = kKeyNo;
    ctx_.m_token = "T0";
    ctx_.m_isLogin = true;
    ctx_.m_timelog = true;
  }

  void TearDown() override {
    server_.Stop();
    env_.Restore();
    scratch_.reset();
  }

  fs::path Sk(const std::string& name) const { return fs::path(ctx_.m_skFilePath) / name; }
  fs::path Upload(const std::string& name) const { return fs::path(ctx_.m_dzfpUploadPath) / name; }
  fs::path Cloud(const std::string& name) const { return fs::path(ctx_.m_uploadCloudPath) / name; }
  fs::path Gen(const std::string& name) const { return fs::path(ctx_.m_genCloudPath) / name; }

  // The result file <serial>.sk of an issued invoice numbered `fphm`: the disk's answer, the disk
  // request and the incoming request.
  void IssuedSk(const std::string& serial, const std::string& fphm = "00000001") {
    SkParts parts;
    parts.answer = Answer("026", fphm);
    parts.ski = DiskRequest();
    parts.inc = Incoming(serial);
    WriteGbk(Sk(serial + ".sk"), SkText(parts));
  }

  // The names of the plain files of a folder.
  static std::vector<std::string> Files(const std::string& folder) {
    // The error_code overload means a missing folder yields an empty list instead of throwing.
    // Hidden files such as a .steps record are regular files too, so an empty list also means no
    // record is left.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
  }

  // The decoded INVOICE of the n-th request of an action.
  std::string SentInvoice(const std::string& action, std::size_t n = 0) const {
    const auto requests = server_.Requests(action);
    if (requests.size() <= n) return "<none>";
    return sim::CloudServer::DecodeField(requests[n].Data("INVOICE"));
  }

  std::string DayLogs() const { return tvtest::ReadGbkFiles(root_ / "tmp"); }

  fs::path root_;
  sim::CloudServer server_;
  AppContext ctx_;
  tvtest::EnvOverride env_;

 private:
  // Held in an optional so the tree is created in SetUp and removed last in TearDown, after the
  // server stops and env_ is restored.
  std::optional<tvtest::ScratchFolder> scratch_;
};

// The simulated disk beside the cloud: a state file of this test, the staged library, data3.db.
class UploadDiskTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    // A fatal failure in the base SetUp leaves no world to build on, so the disk part is skipped.
    if (HasFatalFailure()) return;
    state_ = root_ / "skp_state.json";
    journal_ = skpsim::JournalPathFor(state_);
    env_.Set("KORRAND_SKPC_STATE", state_.string());
    env_.Unset("KORRAND_SKPC_JOURNAL");
    skpsim::DiskState s = skpsim::DiskState::Default();
    // The fixed clock equals the kprq of Answer, 20240315101112.
    s.clockFixed = "20240315101112";
    ASSERT_TRUE(s.Save(state_));
    ctx_.m_skpLibPath = std::string(TV_STAGE_APP) + "/SKPLib/";
    // The context takes its identity from the saved disk state, replacing the constants set by the
    // base SetUp, so the context and the disk agree.
    ctx_.m_nsrsbh = s.nsrsbh;
    ctx_.m_nsrmc = s.nsrmc;
    ctx_.m_keyno = s.skpbh;
    ctx_.m_skp_kl = s.skpkl;
    ctx_.m_skp_keypwd = s.keypwd;
    ctx_.m_sj_ip = "127.0.0.1";
    ctx_.m_sj_port = "8001";
    ASSERT_EQ(sqlite3_open((ctx_.m_dataPath + "data3.db").c_str(), &ctx_.m_db), SQLITE_OK);
    ASSERT_EQ(CreateInvoiceSchema(ctx_.m_db), 0);
    // The manager is made only after ctx_ is complete, since it is given ctx_ and the library
    // path.
    mgr_ = std::make_shared<CSKPMgr>(ctx_.m_skpLibPath, ctx_);
    ASSERT_TRUE(mgr_->IsUsable()) << "simulated disk library missing in " << ctx_.m_skpLibPath;
    ctx_.SetSkpMgr(mgr_);
  }

  void TearDown() override {
    // The manager is unregistered and released, and the database closed, before the base TearDown
    // removes the tree they use.
    ctx_.SetSkpMgr(nullptr);
    mgr_.reset();
    if (ctx_.m_db) sqlite3_close(ctx_.m_db);
    ctx_.m_db = nullptr;
    UploadTest::TearDown();
  }

  template <class F>
  void EditState(F edit) {
    // As an ASSERT in a helper, a failure returns only from EditState; the calling test goes on
    // unless it checks HasFatalFailure.
    ASSERT_TRUE(tvtest::EditDiskState(state_, edit));
  }
  void SetUnuploaded(const std::string& type, long long count, long long voided) {
    EditState([&](skpsim::DiskState& s) {
      s.stock[type].unuploaded = count;
      s.stock[type].unuploadedVoided = voided;
    });
  }
  void AddFault(const std::string& id, const std::string& kind, const std::string& answer = {}) {
    skpsim::Fault f = tvtest::DiskFault(id, kind);
    f.answer = answer;
    ASSERT_TRUE(tvtest::AddDiskFault(state_, f));
  }
  std::vector<skpsim::JournalRecord> Journal(const std::string& id) const {
    std::vector<skpsim::JournalRecord> out;
    // Keeps the journal's own order and only the records of the given id.
    for (const auto& r : skpsim::ReadJournal(journal_))
      if (r.id == id) out.push_back(r);
    return out;
  }

  fs::path state_;
  fs::path journal_;
  std::shared_ptr<CSKPMgr> mgr_;
};

}  // namespace upltest
