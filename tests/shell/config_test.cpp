// The configuration of the main program on real files: the folder tree, the database templates,
// the program INI and SERVER.INI, the version text and the start-up login.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "AppContext.h"
#include "Application.h"
#include "CloudLogin.h"
#include "CloudServer.h"
#include "Common.h"
#include "Config.h"
#include "Entry.h"
#include "LogFile.h"
#include "ShellTestUtil.h"
#include "UiService.h"
#include "Usage.h"
#include "VeskDESComp.h"
#include "XmlProtocol.h"

using namespace shelltest;

namespace {

constexpr char kTaxNo[] = "91330100MA2KTEST01";
constexpr char kKeyNo[] = "661700000001";

// Fixture for the configuration tests: each test gets its own temporary tree, copies the two
// database templates from the staged app folder into the tree's app folder, and points the
// program's paths and INI file there. Message boxes are recorded and answered with their default
// answer, so no test waits on a dialog.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.UseForThisProcess();
    fs::create_directories(tree_.App());
    // Only these two templates are copied; a test that deletes one afterwards sees how LoadConfig
    // behaves when a template is missing.
    for (const char* name : {"data3_base.db", "base.db3"}) fs::copy_file(StageApp() / name, tree_.App() / name);
    shell::SetProgramPaths(ctx_, tree_.App());
    SetProgramIniFile((tree_.App() / "Tollvane.INI").string());
    plat::UiService::ClearRecorded();
    // Every box gets its default answer at once; TearDown removes the answerer again so no later
    // test inherits it.
    plat::UiService::SetAnswerer([](const plat::BoxRequest& r) { return plat::UiService::DefaultAnswer(r); });
    SetCloudTimeouts({2000, 5000});
  }
  // The database is closed first so the handle on data3.db is released before the tree's files go
  // away; tree_ is destroyed only after TearDown has run.
  void TearDown() override {
    shell::CloseDatabase(ctx_);
    plat::UiService::SetAnswerer(nullptr);
    // An empty INI path keeps the next test from reading a file of a tree that no longer exists.
    SetProgramIniFile("");
  }

  fs::path Ini() const { return tree_.App() / "Tollvane.INI"; }
  fs::path ServerIni() const { return tree_.App() / "SERVER.INI"; }
  // Reads today's log, named log_ plus the current date as yyyymmdd, decoding it from GBK so it
  // can be searched for the program's own log lines.
  std::string DayLog() const { return ReadGbkFile(fs::path(LogFolderPath()) / ("log_" + FormatYyyymmdd(NowDateTime()) + ".txt")); }
  // Only the texts are kept, in the order the boxes were shown, so a case can compare them with an
  // expected vector, where an empty vector means no box appeared.
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& r : plat::UiService::Recorded()) texts.push_back(r.text);
    return texts;
  }

  static std::set<std::string> Columns(const fs::path& db, const std::string& table) {
    std::set<std::string> columns;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      const std::string sql = "PRAGMA table_info(" + table + ")";
      if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) columns.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      }
      // sqlite3_finalize accepts a null statement, so this also runs when prepare failed.
      sqlite3_finalize(st);
    }
    // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed on every
    // path; closing a null handle does nothing.
    sqlite3_close(handle);
    return columns;
  }

  // tree_ is declared before ctx_, so ctx_ is destroyed first, while the tree's files still exist.
  TempTree tree_;
  AppContext ctx_;
};

// On a first start LoadConfig builds the folder tree under the tree's root and copies the
// templates into data/. Each path it stores is canonical and ends with a slash.
TEST_F(ConfigTest, FirstStartMakesTheTreeCopiesTheTemplatesAndOpensTheDatabase) {
  shell::LoadConfig(ctx_);

  const fs::path parent = tree_.Root();
  for (const char* folder : {"data", "hx_file/dp_in", "hx_file/dp_out", "hx_file/dp_back", "fp_file/sucess",
                             "fp_file/yun_file", "fp_file/zzfp_file/upload", "fp_file/sk_file",
                             "fp_file/dzfp_file/upload", "fp_file/dzfp_file/upload_cloud/gen"}) {
    EXPECT_TRUE(fs::is_directory(parent / folder)) << folder;
  }
  // canonical resolves links the same way as the paths LoadConfig stores, so the plain string
  // comparisons below hold.
  const std::string root = fs::canonical(parent).string() + "/";
  EXPECT_EQ(ctx_.m_dataPath, root + "data/");
  EXPECT_EQ(ctx_.m_hxFilePath, root + "hx_file/");
  EXPECT_EQ(ctx_.m_yunFilePath, root + "fp_file/yun_file/");
  EXPECT_EQ(ctx_.m_skFilePath, root + "fp_file/sk_file/");
  EXPECT_EQ(ctx_.m_dzfpUploadPath, root + "fp_file/dzfp_file/upload/");
  EXPECT_EQ(ctx_.m_uploadCloudPath, root + "fp_file/dzfp_file/upload_cloud/");
  EXPECT_EQ(ctx_.m_genCloudPath, root + "fp_file/dzfp_file/upload_cloud/gen/");

  // The templates carry every column the program writes.
  const std::set<std::string> invoice = Columns(parent / "data/data3.db", "t_invoice");
  for (const char* c : {"C_FPQQLSH", "C_FPLXDM", "C_KPLX", "C_XSF_NSRSBH", "C_XSF_MC", "C_SKP_NO", "C_FPDM", "C_FPHM",
                        "C_JYM", "C_KPRQ", "C_HYLX", "C_BZ", "C_STATE", "C_IN", "C_DATA", "C_BY1", "C_BY2", "C_BY3"}) {
    EXPECT_EQ(invoice.count(c), 1u) << c;
  }
  // Set equality means an extra or a missing column in t_fppdf fails the test, not just a missing
  // one.
  EXPECT_EQ(Columns(parent / "data/base.db3", "t_fppdf"),
            (std::set<std::string>{"fpfm", "fpdm", "fphm", "state", "fpfile"}));

  // OpenDatabase reports success with 1; the insert then shows the copied t_invoice can be
  // written.
  ASSERT_EQ(shell::OpenDatabase(ctx_), 1);
  ASSERT_NE(ctx_.m_db, nullptr);
  EXPECT_EQ(sqlite3_exec(ctx_.m_db, "INSERT INTO t_invoice(C_FPQQLSH) VALUES('A1')", nullptr, nullptr, nullptr),
            SQLITE_OK);
}

// Files already in data/ win over the templates. base.db3 holds text that is not a database, and
// even so it is not replaced.
TEST_F(ConfigTest, ExistingDatabasesAreNeverReplacedByTheTemplates) {
  fs::create_directories(tree_.Root() / "data");
  WriteFile(tree_.Root() / "data/data3.db", "");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tree_.Root() / "data/data3.db").c_str(), &db), SQLITE_OK);
  // The result is not checked here; the keep_me check below shows whether the table was written.
  sqlite3_exec(db, "CREATE TABLE keep_me(x); INSERT INTO keep_me VALUES(42);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  WriteFile(tree_.Root() / "data/base.db3", "mine");

  shell::LoadConfig(ctx_);
  shell::LoadConfig(ctx_);  // a second start changes nothing either

  EXPECT_EQ(Columns(tree_.Root() / "data/data3.db", "keep_me"), std::set<std::string>{"x"});
  EXPECT_EQ(ReadFile(tree_.Root() / "data/base.db3"), "mine");
  // Returns false when the destination already exists, which is why the two LoadConfig calls above
  // left both files alone.
  EXPECT_FALSE(shell::CopyTemplateIfMissing(tree_.App() / "base.db3", tree_.Root() / "data/base.db3"));
  // The existing database opens, and the invoice table is there for what gets issued.
  ASSERT_EQ(shell::OpenDatabase(ctx_), 1);
  EXPECT_EQ(Columns(tree_.Root() / "data/data3.db", "t_invoice").count("C_FPQQLSH"), 1u);
}

// A database whose header is damaged is kept aside under a name of its own and a new one opens
// (the start then rebuilds the rows from the ledger); one that is only locked by another program,
// or empty, is never moved.
TEST_F(ConfigTest, ADamagedDatabaseIsSetAsideAndANewOneOpens) {
  const fs::path file = tree_.Root() / "data/data3.db";
  // make puts the file into its state, opened is the expected OpenDatabase result, and setAside
  // says whether exactly one data3.db.damaged- file must appear.
  struct Case {
    std::string label;
    std::function<void()> make;
    int opened;
    bool setAside;
  };
  // Declared outside the cases so the locking connection stays open, with its exclusive
  // transaction, while OpenDatabase runs; it is closed at the end of that iteration.
  sqlite3* holder = nullptr;
  const std::vector<Case> cases = {
      {"header overwritten", [&] {
         WriteFile(file, "");
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
         sqlite3_exec(db, "CREATE TABLE t_invoice(C_FPQQLSH); INSERT INTO t_invoice VALUES('A1');", nullptr, nullptr,
                      nullptr);
         sqlite3_close(db);
         // SQLite's file header is the first 100 bytes, so overwriting them with x destroys the
         // header while the table pages after it remain.
         std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
         io.write(std::string(100, 'x').data(), 100);
       }, 1, true},
      {"no database at all", [&] { WriteFile(file, std::string(4096, 'x')); }, 1, true},
      {"locked by another program", [&] {
         fs::remove(file);
         ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
         // BEGIN EXCLUSIVE followed by a write keeps the file locked, so OpenDatabase must fail
         // with 0 and must not move a file that is only busy.
         ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE x(y); BEGIN EXCLUSIVE; INSERT INTO x VALUES(1);", nullptr,
                                nullptr, nullptr), SQLITE_OK);
       }, 0, false},
      {"empty", [&] { WriteFile(file, ""); }, 1, false},
  };
  // One LoadConfig before the loop sets the paths and creates the data folder that every case
  // writes into.
  shell::LoadConfig(ctx_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    shell::CloseDatabase(ctx_);
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().rfind("data3.db", 0) == 0) fs::remove(e.path());
    c.make();
    // The snapshot is taken before opening so the set-aside copy can be compared byte for byte
    // with what the case wrote.
    const std::string before = ReadFile(file);
    EXPECT_EQ(shell::OpenDatabase(ctx_), c.opened);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().rfind("data3.db.damaged-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), c.setAside ? 1u : 0u);
    if (c.setAside) {
      EXPECT_EQ(ReadFile(aside[0]), before) << "the damaged file is kept as it was";
      // The replacement file carries t_invoice again, and the insert that follows proves ctx_.m_db
      // points at that new file.
      EXPECT_EQ(Columns(file, "t_invoice").count("C_FPQQLSH"), 1u);
      EXPECT_EQ(sqlite3_exec(ctx_.m_db, "INSERT INTO t_invoice(C_FPQQLSH) VALUES('B1')", nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    if (holder) {
      sqlite3_close(holder);
      holder = nullptr;
    }
  }
  // Checked once after the loop; the two set-aside cases leave this line in today's log.
  EXPECT_NE(DayLog().find("数据库文件损坏，已另存为"), std::string::npos);
}

// Without the data3 template no data3.db appears, and the data folder may hold only base.db3, so
// no partial or temporary copy is left behind.
TEST_F(ConfigTest, MissingTemplatesLeaveNoHalfCopy) {
  fs::remove(tree_.App() / "data3_base.db");
  shell::LoadConfig(ctx_);
  EXPECT_FALSE(fs::exists(tree_.Root() / "data/data3.db"));
  for (const auto& entry : fs::directory_iterator(tree_.Root() / "data")) {
    EXPECT_EQ(entry.path().filename(), "base.db3");
  }
}

TEST_F(ConfigTest, SwitchesAndTheirDayLogLines) {
  // The INI uses CRLF line ends; SETTING holds the switches, and DEFAULT holds the three sj_
  // values.
  WriteFile(Ini(),
            "[SETTING]\r\ntimelog=1\r\ncheckkey=0\r\nyuntitle=1\r\nsetcopy=0\r\nhtname=H\r\nvkhead=V\r\nWistrel=1\r\n"
            "checkup=0\r\ndelmode=2\r\nkillmode=1\r\nfillserver=3\r\nmqmode=0\r\naddjspmode=0\r\nuploadsj=0\r\n"
            "[DEFAULT]\r\nsj_ip=10.0.0.9\r\nsj_port=8001\r\nsj_cbdz=/cb\r\n");
  shell::LoadConfig(ctx_);
  EXPECT_TRUE(ctx_.m_timelog);
  EXPECT_EQ(ctx_.m_checkkey, 0);
  EXPECT_EQ(ctx_.m_yuntitle, "1");
  EXPECT_FALSE(ctx_.m_setcopy);
  EXPECT_EQ(ctx_.m_htname, "H");
  EXPECT_EQ(ctx_.m_vkhead, "V");
  EXPECT_EQ(ctx_.m_wistrel, 1);
  EXPECT_EQ(ctx_.m_checkup, 0);
  EXPECT_EQ(ctx_.m_delmode, 2);
  EXPECT_EQ(ctx_.m_killmode, 1);
  EXPECT_EQ(ctx_.m_fillserver, 3);
  EXPECT_EQ(ctx_.m_mqmode, 0);
  EXPECT_EQ(ctx_.m_addjspmode, 0);
  EXPECT_EQ(ctx_.m_uploadsj, 0);
  EXPECT_EQ(ctx_.m_sj_ip.get(), "10.0.0.9");
  EXPECT_EQ(ctx_.m_sj_port.get(), "8001");
  EXPECT_EQ(ctx_.m_sj_cbdz.get(), "/cb");

  const std::string log = DayLog();
  // Each log line starts with a space and ends with CRLF, so a switch is found only as a whole
  // line; the comparisons require the order Wistrel, mqmode, delmode, killmode, fillserver.
  const auto at = [&](const char* line) { return log.find(line); };
  ASSERT_NE(at(" Wistrel=1\r\n"), std::string::npos) << log;
  EXPECT_LT(at(" Wistrel=1\r\n"), at(" mqmode=0\r\n"));
  EXPECT_LT(at(" mqmode=0\r\n"), at(" delmode=2\r\n"));
  EXPECT_LT(at(" delmode=2\r\n"), at(" killmode=1\r\n"));
  EXPECT_LT(at(" killmode=1\r\n"), at(" fillserver=3\r\n"));
}

// With no INI at all, each switch takes its built-in default, and the version text comes from the
// program file's own version.
TEST_F(ConfigTest, DefaultsWithoutAnyIni) {
  shell::LoadConfig(ctx_);
  EXPECT_FALSE(ctx_.m_timelog);
  EXPECT_EQ(ctx_.m_checkkey, 1);
  EXPECT_EQ(ctx_.m_yuntitle, "0");
  EXPECT_TRUE(ctx_.m_setcopy);
  EXPECT_EQ(ctx_.m_wistrel, 0);
  EXPECT_EQ(ctx_.m_checkup, 1);
  EXPECT_EQ(ctx_.m_mqmode, 1);
  EXPECT_EQ(ctx_.m_addjspmode, 1);
  EXPECT_EQ(ctx_.m_uploadsj, 1);
  EXPECT_EQ(ctx_.m_version, "1.0.3027");
  // An absent Upgrade.xml leaves the update address empty, whereas an Upgrade.xml with an unusable
  // address gets the built-in one.
  EXPECT_EQ(ctx_.m_upgradeUrl, "");  // no Upgrade.xml
}

TEST_F(ConfigTest, WebSiteAddressMustLieInTheBuiltInDomain) {
  struct Case {
    const char* fpurl;
    std::string expected;
  };
  const std::string builtin = shell::kBuiltinSiteUrl;
  const Case cases[] = {
      {"", builtin},
      {"http://www.other-site.example", builtin},
      {"https://fp.halvex.example", "https://fp.halvex.example"},
  };
  for (const auto& c : cases) {
    // ctx_ is reused across cases, so each LoadConfig must overwrite the addresses left by the
    // previous case.
    SetIni(Ini(), "SETTING", "FPURL", c.fpurl);
    shell::LoadConfig(ctx_);
    EXPECT_EQ(ctx_.m_fpurl, c.expected) << c.fpurl;
    EXPECT_EQ(ctx_.m_faqUrl, c.expected + "/dzfp-web/helptheme-422.html");
    EXPECT_EQ(ctx_.m_regUrl, c.expected + "/dzfp-web/u-reg.html");
    EXPECT_EQ(ctx_.m_forgetUrl, c.expected + "/dzfp-web/entAction.do?method=forget");
  }
}

// The record page's key is a setting whose default is the one the record server shares; a blank
// value does not leave the code without a key.
TEST_F(ConfigTest, RecordPageKeyFromTheIniWithTheSharedDefault) {
  const std::string shared = kDefaultRecordPageKey;
  for (const auto& [value, expected] : std::vector<std::pair<std::string, std::string>>{
           {"Qw9xZ2mL", "Qw9xZ2mL"}, {"", shared}, {"Zr4uNc8e", "Zr4uNc8e"}}) {
    SetIni(Ini(), "SETTING", "recordkey", value);
    shell::LoadConfig(ctx_);
    EXPECT_EQ(RecordPageKey(), expected) << value;
  }
  fs::remove(Ini());  // no such key at all
  shell::LoadConfig(ctx_);
  EXPECT_EQ(RecordPageKey(), shared);
}

// The first address is taken as written; a different path, a file without a url element, or tags
// in the wrong order each fall back to the built-in address and log one line.
TEST_F(ConfigTest, UpdateAddressFromUpgradeXml) {
  struct Case {
    const char* xml;
    std::string expected;
    bool logged;
  };
  const std::string builtin = shell::kBuiltinUpgradeUrl;
  const Case cases[] = {
      {"<info><url>http://127.0.0.1:9/fp_upgrade/tollvane/</url></info>", "http://127.0.0.1:9/fp_upgrade/tollvane/", false},
      {"<info><url>http://127.0.0.1:9/other/</url></info>", builtin, true},
      {"<info><version>1</version></info>", builtin, true},
      {"<info></url>tollvane<url></info>", builtin, true},
  };
  int expectedLines = 0;
  for (const auto& c : cases) {
    WriteFile(tree_.App() / "Upgrade.xml", c.xml);
    shell::LoadConfig(ctx_);
    EXPECT_EQ(ctx_.m_upgradeUrl, c.expected) << c.xml;
    if (c.logged) ++expectedLines;
  }
  const std::string log = DayLog();
  const std::string line = "升级地址非法，自动设置" + builtin;
  int lines = 0;
  // Searching again from at + 1 counts every occurrence, so the count must match exactly the three
  // cases marked as logged.
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, expectedLines);
}

TEST(VersionText, LastPartIsPaddedAndJoined) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.3.27", "1.0.3027"}, {"1.0.3.1234", "1.0.31234"}, {"1.0.3.5", "1.0.305"},
      {"1.0.3.123456", "1.0.312345"}, {"2.1.0.0", "2.1.000"}, {"7", "7"},
  };
  for (const auto& [file, text] : cases) EXPECT_EQ(shell::FormatVersion(file), text) << file;
  // The program file's own version gives the same 1.0.3027 that LoadConfig stores in m_version.
  EXPECT_EQ(shell::FormatVersion(shell::ProgramFileVersion()), "1.0.3027");
}

// CheckUpgradeFiles takes the folder with a trailing slash, and it is true only while Upgrade,
// Mendpost and Upgrade.xml all exist.
TEST(UpgradeFiles, AllThreeMustBeThere) {
  TempTree tree;
  const fs::path app = tree.App();
  fs::create_directories(app);
  const std::string path = app.string() + "/";
  EXPECT_FALSE(shell::CheckUpgradeFiles(path));
  WriteFile(app / "Upgrade", "x");
  WriteFile(app / "Mendpost", "x");
  EXPECT_FALSE(shell::CheckUpgradeFiles(path));
  WriteFile(app / "Upgrade.xml", "<info/>");
  EXPECT_TRUE(shell::CheckUpgradeFiles(path));
  fs::remove(app / "Mendpost");
  EXPECT_FALSE(shell::CheckUpgradeFiles(path));
}

TEST(LocalIp, AddressesTheParserTakes) {
  // The parser accepts short forms such as 10.1 and hex parts such as 0x7f, and rejects the
  // all-ones address, a trailing dot, a fifth part and a part above 255.
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.20", true}, {"10.1", true},           {"0x7f.0.0.1", true}, {"0.0.0.0", true},
      {"", false},            {"192.168.1.256", false}, {"abc", false},       {"1.2.3.4.5", false},
      {"255.255.255.255", false}, {"1.2.3.", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(shell::IsValidIPv4(text), valid) << text;
}

TEST(KeyNumber, MoreThanFiveCharactersLoseTheFirstTwo) {
  // Up to five characters are kept whole; longer replies lose their first two characters, for
  // example 123456 becomes 3456. The two Chinese characters are dropped as two characters, not as
  // two bytes, leaving 12345.
  const std::pair<const char*, const char*> cases[] = {
      {"TK66170", "66170"}, {"12345", "12345"}, {"123456", "3456"}, {"", ""},
      {"TK661700000001", "661700000001"}, {"盘号12345", "12345"},
  };
  for (const auto& [reply, kept] : cases) EXPECT_EQ(shell::NormalizeKeyNo(reply), kept) << reply;
}

// ---- LoadSettingsAndLogin ----

class SettingsTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_GT(cloud_.Start(), 0);
    AddMerchantAccount(cloud_, kTaxNo);
    WriteFile(ServerIni(), "[CONNECT]\r\nREQURL=" + cloud_.BaseUrl() + "\r\nUPURL=" + cloud_.UploadUrl() + "\r\n");
    ctx_.m_nsrsbh = std::string(kTaxNo);
    ctx_.m_keyno = std::string(kKeyNo);
    ctx_.m_last_user = std::string(kKeyNo);
    ctx_.m_deviceCode = MakeDeviceCode(kTaxNo, kKeyNo, NowDateTime());
  }
  // Rewrites the whole INI with an account whose password is DES-encrypted to hex under
  // DesPasswordKey, so LoadSettingsAndLogin has to decrypt it before logging in.
  void StoreAccount(const std::string& autologin) {
    TVeskDESComp des;
    WriteFile(Ini(), "[SETTING]\r\nfpname=merchant\r\nfpnsr=" + std::string(kTaxNo) + "\r\nfppwd=" +
                         des.EncryStrHex("S3cret-pw", DesPasswordKey()) + "\r\nautologin=" + autologin + "\r\n");
  }

  sim::CloudServer cloud_;
};

TEST_F(SettingsTest, ReadsTheAddressesAndTheirDefaults) {
  // Keys missing from SERVER.INI take the built-in addresses, and the shop address is the buy
  // address plus a fixed query.
  WriteFile(ServerIni(), "[CONNECT]\r\nREQURL=" + cloud_.BaseUrl() + "\r\nUPURL=http://127.0.0.1:9/up\r\n"
                         "KPURL=127.0.0.1:1883\r\n");
  WriteFile(Ini(), "[SETTING]\r\nfpname=merchant\r\nlocalip=127.0.0.1\r\nupload_pdf=1\r\n");
  EXPECT_EQ(shell::LoadSettingsAndLogin(ctx_, nullptr), 1);
  EXPECT_EQ(ctx_.m_requrl, cloud_.BaseUrl());
  EXPECT_EQ(ctx_.m_upurl, "http://127.0.0.1:9/up");
  EXPECT_EQ(ctx_.m_kpurl, "127.0.0.1:1883");
  EXPECT_EQ(ctx_.m_buyurl, shell::kBuiltinBuyUrl);
  EXPECT_EQ(ctx_.m_wxurl, shell::kBuiltinWebRoot);
  EXPECT_EQ(ctx_.m_xcurl, shell::kBuiltinXcUrl);
  EXPECT_EQ(ctx_.m_shopUrl, std::string(shell::kBuiltinBuyUrl) + "smqgm.do?method=gm&code=");
  EXPECT_EQ(ctx_.m_localip, "127.0.0.1");
  EXPECT_EQ(ctx_.m_fp_mode, "1");
  EXPECT_EQ(ctx_.m_upload_pdf, 1);
  EXPECT_EQ(ctx_.m_mqttname, shell::kDefaultMqttName);
  EXPECT_EQ(ctx_.m_mqttpwd, shell::kDefaultMqttPwd);
  // An account is stored and autologin is off: no login.
  EXPECT_EQ(cloud_.Requests().size(), 0u);
  EXPECT_TRUE(plat::UiService::Recorded().empty());
}

// An invalid localip, or a missing REQURL, stops with 0 and one system box. FP_MODE=0 no longer
// needs REQURL, and an empty localip is accepted. None of the cases reaches the cloud.
TEST_F(SettingsTest, StopsOnAnInvalidLocalAddressOrAMissingServiceAddress) {
  struct Case {
    std::string ini;
    std::string server;
    int result;
    std::vector<std::string> boxes;
  };
  const std::string server = "[CONNECT]\r\nREQURL=" + cloud_.BaseUrl() + "\r\n";
  const Case cases[] = {
      {"[SETTING]\r\nfpname=m\r\nlocalip=192.168.1.256\r\n", server, 0, {"localip地址不合法"}},
      {"[SETTING]\r\nfpname=m\r\nlocalip=not-an-address\r\n", server, 0, {"localip地址不合法"}},
      {"[SETTING]\r\nfpname=m\r\n", "[CONNECT]\r\n", 0, {"请设置SERVICE.INI中的服务地址REQURL="}},
      {"[SETTING]\r\nfpname=m\r\nFP_MODE=0\r\n", "[CONNECT]\r\n", 1, {}},
      {"[SETTING]\r\nfpname=m\r\nlocalip=\r\n", server, 1, {}},
  };
  for (const auto& c : cases) {
    WriteFile(Ini(), c.ini);
    WriteFile(ServerIni(), c.server);
    plat::UiService::ClearRecorded();
    EXPECT_EQ(shell::LoadSettingsAndLogin(ctx_, nullptr), c.result) << c.ini << c.server;
    EXPECT_EQ(BoxTexts(), c.boxes) << c.ini << c.server;
  }
  for (const auto& r : plat::UiService::Recorded()) EXPECT_EQ(r.style, plat::BoxStyle::System);
  EXPECT_EQ(cloud_.Requests().size(), 0u);
}

TEST_F(SettingsTest, AutoArgumentLogsInWithTheStoredAccountAlthoughAutologinIsOff) {
  StoreAccount("0");
  // The auto argument forces a login with the stored account. The progress callback receives 70,
  // 80 and 90 with their texts, in that order.
  ctx_.m_auto = "1";
  std::vector<std::pair<int, std::string>> steps;
  EXPECT_EQ(shell::LoadSettingsAndLogin(ctx_, [&](int p, const std::string& t) { steps.emplace_back(p, t); }), 1);
  ASSERT_EQ(cloud_.Requests("UserLogin").size(), 1u);
  EXPECT_EQ(cloud_.Requests("UserLogin")[0].Data("USER_LOGIN_NAME"), "merchant");
  EXPECT_TRUE(ctx_.m_isLogin);
  EXPECT_EQ(ctx_.m_fppwd.get(), "S3cret-pw");
  EXPECT_EQ(steps, (std::vector<std::pair<int, std::string>>{
                       {70, "正在启动登陆..."}, {80, "开始自动登录..."}, {90, "自动登陆成功..."}}));
  // The INI keeps autologin off.
  EXPECT_EQ(plat::TIniFile(Ini()).ReadString("SETTING", "autologin", ""), "0");
}

TEST_F(SettingsTest, NoStoredAccountLogsInWithTheDevice) {
  // Without a stored account, the login uses the key number as user name and the device code as
  // password.
  EXPECT_EQ(shell::LoadSettingsAndLogin(ctx_, nullptr), 1);
  const auto logins = cloud_.Requests("vexaLogin");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Data("USER_LOGIN_NAME"), kKeyNo);
  EXPECT_EQ(logins[0].Data("TAX_REGISTER_NO"), kTaxNo);
  EXPECT_EQ(logins[0].Data("USER_PWD"), ctx_.m_deviceCode);
  EXPECT_FALSE(ctx_.m_isLogin);  // a device login is no account login
}

TEST_F(SettingsTest, AFailedLoginStillGoesOn) {
  StoreAccount("1");
  // Text that is not hex does not decrypt, so the password stays empty and the cloud refuses the
  // login.
  SetIni(Ini(), "SETTING", "fppwd", "NOT-HEX!");  // does not decrypt: an empty password
  // Even after the failed login the call returns 1, and only the login's own box was shown.
  EXPECT_EQ(shell::LoadSettingsAndLogin(ctx_, nullptr), 1);
  EXPECT_EQ(ctx_.m_fppwd.get(), "");
  EXPECT_FALSE(ctx_.m_isLogin);
  ASSERT_EQ(plat::UiService::Recorded().size(), 1u);  // the login's own error box
  EXPECT_NE(plat::UiService::Recorded()[0].text.find("登录失败"), std::string::npos);
}

// The README's setting examples, copied as written into the staged files, give the program what
// they say: the web addresses over the empty keys of SERVER.INI, the record key appended to the
// program INI, and the update address line of Upgrade.xml.
TEST_F(SettingsTest, TheReadmesSettingExamplesWorkWhenCopiedAsWritten) {
  const std::string readme = ReadFile(fs::path(TV_SOURCE_DIR) / "README.md");
  // Returns the text between the first line that is exactly three backticks after the marker and
  // the next three backticks; open + 4 skips the backticks and the newline. If the marker or
  // either fence is missing, the result is empty.
  auto block = [&](const std::string& marker) {
    const std::size_t at = readme.find(marker);
    const std::size_t open = at == std::string::npos ? at : readme.find("```\n", at);
    const std::size_t close = open == std::string::npos ? open : readme.find("```", open + 4);
    if (close == std::string::npos) return std::string();
    return readme.substr(open + 4, close - open - 4);
  };
  // Splits on newlines only, so lines read from a CRLF file keep their carriage return; the
  // rebuilt SERVER.INI adds only a newline, which keeps those line ends.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };

  // SERVER.INI: each line of the example replaces the key's empty line in the staged file.
  const std::string web = block("**Web pages.**");
  ASSERT_FALSE(web.empty());
  std::vector<std::string> server = lines(ReadFile(StageApp() / "SERVER.INI"));
  std::map<std::string, std::string> expected;
  for (const std::string& line : lines(web)) {
    const std::size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    const std::string key = line.substr(0, eq);
    expected[key] = line.substr(eq + 1);
    // The example's key must already have a line in the staged file, and that line is replaced in
    // place so its section is kept.
    auto it = std::find_if(server.begin(), server.end(), [&](const std::string& l) { return l.rfind(key + "=", 0) == 0; });
    ASSERT_NE(it, server.end()) << key << " is not in the staged SERVER.INI";
    *it = line;
  }
  std::string serverText;
  for (const std::string& line : server)
    serverText += line.rfind("REQURL=", 0) == 0 ? "REQURL=" + cloud_.BaseUrl() + "\r\n" : line + "\n";
  WriteFile(ServerIni(), serverText);
  WriteFile(Ini(), "[SETTING]\r\nfpname=merchant\r\n");
  // The web-page example must hold exactly three keys: WXURL, XCURL and BUYURL.
  ASSERT_EQ(expected.size(), 3u);
  for (const auto& [key, value] : expected)
    EXPECT_EQ(plat::TIniFile(ServerIni()).ReadValue("CONNECT", key), value) << key;
  EXPECT_EQ(shell::LoadSettingsAndLogin(ctx_, nullptr), 1);
  EXPECT_EQ(ctx_.m_wxurl, expected["WXURL"]);
  EXPECT_EQ(ctx_.m_xcurl, expected["XCURL"]);
  EXPECT_EQ(ctx_.m_buyurl, expected["BUYURL"]);

  // The program INI: the two lines added at the end of the staged file.
  const std::string record = block("**The record page's key.**");
  ASSERT_FALSE(record.empty());
  WriteFile(Ini(), ReadFile(StageApp() / "Tollvane.INI") + "\r\n" + record);
  const std::vector<std::string> recordLines = lines(record);
  ASSERT_EQ(recordLines.size(), 2u);
  // The key is whatever follows the first equals sign on the second line of the record-key
  // example.
  const std::string key = recordLines[1].substr(recordLines[1].find('=') + 1);
  EXPECT_EQ(plat::TIniFile(Ini()).ReadValue("SETTING", "recordkey"), key);
  // A different key is set first, so the check below proves LoadConfig read the appended line
  // rather than keeping an earlier value.
  SetRecordPageKey("other");
  shell::LoadConfig(ctx_);
  EXPECT_EQ(RecordPageKey(), key);

  // Upgrade.xml: the staged file holds the line, and the address it gives is the one used.
  const std::string url = block("**The update address.**");
  ASSERT_FALSE(url.empty());
  const std::string upgrade = ReadFile(StageApp() / "Upgrade.xml");
  // Only the first line of the example is searched for, so the staged Upgrade.xml must hold it
  // literally.
  EXPECT_NE(upgrade.find(url.substr(0, url.find('\n'))), std::string::npos) << url;
  WriteFile(tree_.App() / "Upgrade.xml", upgrade);
  shell::LoadConfig(ctx_);
  // 5 is the length of <url>; the address is the text between the two tags.
  const std::size_t from = url.find("<url>") + 5;
  EXPECT_EQ(ctx_.m_upgradeUrl, url.substr(from, url.find("</url>") - from));
}

// Without a session bus address every D-Bus look-up of the toolkit would try to start dbus-launch;
// when none is installed the address is set to one that fails at once, and an address that is there,
// or an installed dbus-launch, is left alone.
TEST(SessionBus, AnAddressThatFailsAtOnceOnlyWhenNoBusCanBeLaunched) {
  // Saves PATH and the bus address and puts them back when the test ends, so the PATH changes
  // below do not leak into later tests.
  struct Restore {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string busValue = bus ? bus : "";
    ~Restore() {
      setenv("PATH", path.c_str(), 1);
      if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", busValue.c_str(), 1);
      else unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  } restore;
  TempTree tree;
  const fs::path empty = tree.Root() / "empty";
  const fs::path withLauncher = tree.Root() / "with";
  fs::create_directories(empty);
  fs::create_directories(withLauncher);
  WriteFile(withLauncher / "dbus-launch", "#!/bin/sh\n");
  // owner_all includes the execute bit, so the script counts as an installed dbus-launch when PATH
  // is searched.
  fs::permissions(withLauncher / "dbus-launch", fs::perms::owner_all);

  // With a PATH that holds only an empty folder there is no dbus-launch, so the address becomes
  // disabled:.
  setenv("PATH", empty.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  shell::AvoidSessionBusLaunch();
  EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "disabled:");

  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus", 1);
  shell::AvoidSessionBusLaunch();
  EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/0/bus");

  // The launcher sits in the second PATH entry and the address stays unset, so every entry of PATH
  // is searched, not only the first.
  setenv("PATH", (empty.string() + ":" + withLauncher.string()).c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  shell::AvoidSessionBusLaunch();
  EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
}

}  // namespace
