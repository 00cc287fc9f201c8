#pragma once
// A per-test world for the upload steps: a scratch tree with the job folders (also the temporary
// folder, so day logs land in it), the cloud stand-in on a free loopback port, and a context that
// points at both. UploadDiskTest adds the simulated disk (the staged libKorrand_SKPC.so with a
// state file of this test) and a real data3.db.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AppContext.h"
#include "Base64.h"
#include "CloudServer.h"
#include "Gbk.h"
#include "LogFile.h"
#include "InvoiceSchema.h"
#include "SKPMgr.h"
#include "SkpState.h"
#include "XmlProtocol.h"

namespace upltest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A job or result file as the programs write them: GBK on disk.
inline void WriteGbk(const fs::path& p, const std::string& utf8) {
  std::string gbk;
  if (!plat::Utf8ToGbk(utf8, gbk)) throw std::runtime_error("no GBK form");
  WriteFile(p, gbk);
}

inline std::string ReadGbk(const fs::path& p) {
  std::string utf8;
  if (!plat::GbkToUtf8(ReadFile(p), utf8)) return "<not GBK>";
  return utf8;
}

// The value between the first <name> and </name> ("" when absent).
inline std::string Tag(const std::string& text, const std::string& name) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  const auto a = text.find(open);
  if (a == std::string::npos) return {};
  const auto b = text.find(close, a + open.size());
  if (b == std::string::npos) return {};
  return text.substr(a + open.size(), b - a - open.size());
}

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

template <typename Pred>
bool WaitUntil(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline void EnsureApplication() {
  if (QApplication::instance()) return;
  static int argc = 1;
  static char name[] = "upload_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

// ---- documents as the issuer leaves them ----

inline const std::string kTaxNo = "91330100MA2KTEST01";
inline const std::string kTaxName = "演示商贸有限公司";
inline const std::string kKeyNo = "661700000001";

// The disk's answer to an issue request.
inline std::string Answer(const std::string& type = "026", const std::string& fphm = "00000001") {
  return "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body yylxdm=\"1\"><output>"
         "<fplxdm>" + type + "</fplxdm><fpdm>050003521100</fpdm><fphm>" + fphm + "</fphm><kprq>20240315101112</kprq>"
         "<hjje>300.00</hjje><hjse>39.00</hjse><jshj>339.00</jshj><skm>0123+-*/4567</skm>"
         "<jym>12345678901234567890</jym><returncode>0</returncode><returnmsg>成功</returnmsg></output></body></business>";
}

// The disk issue request (lower-case elements, two item groups).
inline std::string DiskRequest(const std::string& kplx = "0") {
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
  return "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body><output><fpqqlsh>" +
         serial + "</fpqqlsh><nsrsbh>" + kTaxNo + "</nsrsbh><nsrmc>" + kTaxName +
         "</nsrmc><fplxdm></fplxdm><fpdm></fpdm><fphm></fphm><kprq></kprq><hjje></hjje><skm></skm><jym></jym><ewm>"
         "</ewm><pdf_url></pdf_url><sp_url></sp_url><returncode>1</returncode><returnmsg>发票库存不足</returnmsg>"
         "</output></body></business>";
}

// A result file: each element present only when its text is given.
struct SkParts {
  std::string nRet = "0";
  std::string answer;
  std::string ski;
  std::string inc;
  std::string skptype;
  bool withInc = true;
  bool withSkptype = false;
};

inline std::string SkText(const SkParts& p) {
  std::string text = "<nRet>" + p.nRet + "</nRet><data>" + Base64Encode(p.answer) + "</data><sSKInvoiceXml>" +
                     Base64Encode(p.ski) + "</sSKInvoiceXml>";
  if (p.withInc) text += "<AIncData>" + Base64Encode(p.inc) + "</AIncData>";
  if (p.withSkptype) text += "<skptype>" + p.skptype + "</skptype>";
  return text + "\r\n";
}

inline sim::CloudServer::Reply Refused(const std::string& msg = "拒绝") {
  return sim::CloudServer::Code(1001, msg);
}

inline sim::CloudServer::Reply UploadRefused() {
  return sim::CloudServer::Raw("<RESPONSE><RETURNCODE>1</RETURNCODE><RETURNMSG>上传数据解析失败</RETURNMSG></RESPONSE>");
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const fs::path base = fs::temp_directory_path();
    std::string templ = (base / "upltest-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    SetLogFolderName("Veltranelog");

    ASSERT_GT(server_.Start(), 0);
    server_.SetRequireToken(false);
    SetCloudTimeouts({3000, 10000});

    const fs::path fp = root_ / "fp_file";
    ctx_.m_appPath = (root_ / "app").string() + "/";
    ctx_.m_dataPath = (root_ / "data").string() + "/";
    ctx_.m_skFilePath = (fp / "sk_file").string() + "/";
    ctx_.m_dzfpUploadPath = (fp / "dzfp_file" / "upload").string() + "/";
    ctx_.m_uploadCloudPath = (fp / "dzfp_file" / "upload_cloud").string() + "/";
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
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(root_, ec);
  }

  fs::path Sk(const std::string& name) const { return fs::path(ctx_.m_skFilePath) / name; }
  fs::path Upload(const std::string& name) const { return fs::path(ctx_.m_dzfpUploadPath) / name; }
  fs::path Cloud(const std::string& name) const { return fs::path(ctx_.m_uploadCloudPath) / name; }
  fs::path Gen(const std::string& name) const { return fs::path(ctx_.m_genCloudPath) / name; }

  // The names of the plain files of a folder.
  static std::vector<std::string> Files(const std::string& folder) {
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

  std::string DayLogs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "tmp", ec)) {
      if (!e.is_regular_file()) continue;
      std::string utf8;
      const std::string bytes = ReadFile(e.path());
      all += plat::GbkToUtf8(bytes, utf8) ? utf8 : bytes;
    }
    return all;
  }

  fs::path root_;
  sim::CloudServer server_;
  AppContext ctx_;
};

// The simulated disk beside the cloud: a state file of this test, the staged library, data3.db.
class UploadDiskTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    if (HasFatalFailure()) return;
    state_ = root_ / "skp_state.json";
    journal_ = skpsim::JournalPathFor(state_);
    setenv("KORRAND_SKPC_STATE", state_.c_str(), 1);
    unsetenv("KORRAND_SKPC_JOURNAL");
    skpsim::DiskState s = skpsim::DiskState::Default();
    s.clockFixed = "20240315101112";
    ASSERT_TRUE(s.Save(state_));
    ctx_.m_skpLibPath = std::string(TV_STAGE_APP) + "/SKPLib/";
    ctx_.m_nsrsbh = s.nsrsbh;
    ctx_.m_nsrmc = s.nsrmc;
    ctx_.m_keyno = s.skpbh;
    ctx_.m_skp_kl = s.skpkl;
    ctx_.m_skp_keypwd = s.keypwd;
    ctx_.m_sj_ip = "127.0.0.1";
    ctx_.m_sj_port = "8001";
    ASSERT_EQ(sqlite3_open((ctx_.m_dataPath + "data3.db").c_str(), &ctx_.m_db), SQLITE_OK);
    ASSERT_EQ(CreateInvoiceSchema(ctx_.m_db), 0);
    mgr_ = std::make_shared<CSKPMgr>(ctx_.m_skpLibPath, ctx_);
    ASSERT_TRUE(mgr_->IsUsable()) << "simulated disk library missing in " << ctx_.m_skpLibPath;
    ctx_.SetSkpMgr(mgr_);
  }

  void TearDown() override {
    ctx_.SetSkpMgr(nullptr);
    mgr_.reset();
    if (ctx_.m_db) sqlite3_close(ctx_.m_db);
    ctx_.m_db = nullptr;
    unsetenv("KORRAND_SKPC_STATE");
    UploadTest::TearDown();
  }

  template <class F>
  void EditState(F edit) {
    skpsim::DiskState s;
    ASSERT_TRUE(s.Load(state_));
    edit(s);
    ASSERT_TRUE(s.Save(state_));
  }
  void SetUnuploaded(const std::string& type, long long count, long long voided) {
    EditState([&](skpsim::DiskState& s) {
      s.stock[type].unuploaded = count;
      s.stock[type].unuploadedVoided = voided;
    });
  }
  void AddFault(const std::string& id, const std::string& kind, const std::string& answer = {}) {
    EditState([&](skpsim::DiskState& s) {
      skpsim::Fault f;
      f.ids = {id};
      f.kind = kind;
      f.answer = answer;
      s.faults.push_back(f);
    });
  }
  std::vector<skpsim::JournalRecord> Journal(const std::string& id) const {
    std::vector<skpsim::JournalRecord> out;
    for (const auto& r : skpsim::ReadJournal(journal_))
      if (r.id == id) out.push_back(r);
    return out;
  }

  fs::path state_;
  fs::path journal_;
  std::shared_ptr<CSKPMgr> mgr_;
};

}  // namespace upltest
