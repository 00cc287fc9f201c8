// The title road through the real program started from the staged tree, with the cloud and the
// invoicing component stand-ins: message 1134 lists a waiting title, its row's "填充" reaches the
// component, the row goes; the links of the main window open their pages; failed fills tell the
// user why; and the program ends cleanly after usage events.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "Base64.h"
#include "CloudLogin.h"
#include "CloudServer.h"
#include "ComponentServer.h"
#include "ShellTestUtil.h"
#include "TitleRecord.h"
#include "Usage.h"
#include "VeskDESComp.h"
#include "Watchdog.h"
#include "WinMsg.h"

using namespace shelltest;

namespace {

constexpr char kTaxNo[] = "91330100MA2KTEST01";
constexpr char kCaption[] = "税控盘661700000001";
constexpr char kRecordKey[] = "Qw9xZ2mL";  // the record server of this installation uses its own

intptr_t Control(const std::string& request) {
  return plat::SendCopyData(plat::FindWindow("TfrmMain", kCaption), 0, plat::kControlRequest, request);
}

class TitleRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StageOnCloud(tree_, cloud_, kTaxNo, "BUYURL=http://buy.test/w\r\n"));
    // A reserved port: once the component is stopped ("Absent"), no other test's server may take
    // the port the program still names.
    ASSERT_GT(component_.Start(FreeLoopbackPort()), 0);
    const fs::path ini = tree_.App() / "Tollvane.INI";
    StoreAutoLogin(ini, kTaxNo);
    SetIni(ini, "SETTING", "mqmode", "0");
    SetIni(ini, "SETTING", "erpport", std::to_string(FreeLoopbackPort()));
    SetIni(ini, "SETTING", "fillcomponent", component_.Address());
    SetIni(ini, "SETTING", "recordkey", kRecordKey);
    StoreTaxControlDisk(tree_.App(), kTaxNo);
    ::setenv("TV_URL_RECORD", Urls().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TV_URL_RECORD");
    for (const char* exe : {"Quellon.exe", "Wendle.exe"}) {
      while (shell::KillCompanion(tree_.App().string() + "/", exe)) {
      }
    }
    component_.Stop();
    cloud_.Stop();
  }
  fs::path Urls() const { return tree_.Root() / "urls.txt"; }
  std::string DayLog() const {
    return ReadGbkFile(tree_.Tmp() / "Veltranelog" / ("log_" + FormatYyyymmdd(NowDateTime()) + ".txt"));
  }
  void StartProgram(ProgramRun& run) {
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(WaitFor([] { return plat::FindWindow("TfrmMain", kCaption) != 0; }, std::chrono::seconds(60)))
        << run.Output() << DayLog();
    ASSERT_TRUE(WaitFor([&] { return DayLog().find("m_is_fill_permin=1") != std::string::npos; })) << DayLog();
    ASSERT_TRUE(WaitFor([] { return plat::FindWindow("TfrmZDKP", "自动开票") != 0; }));
  }
  void QueueTitle(const std::string& key, const std::string& name) {
    const std::string remark = Base64Encode(Base64Encode("3号桌"));
    cloud_.QueueWaitTitle(key, "{\"datas\":[{\"fkfMc\":\"" + name +
                                   "\",\"fkfSbh\":\"91110000MA00000001\",\"fkfdz\":\"北京\",\"telephone\":\"010-1\","
                                   "\"bankname\":\"工行\",\"bankcount\":\"6222\",\"remark\":\"" + remark + "\"}]}");
  }
  // Posts 1134 and waits for the listed row's fill button.
  void ListOneTitle() {
    ASSERT_TRUE(plat::PostMessage(plat::FindWindow("TfrmZDKP", "自动开票"), plat::WM_ZDKP_WAITTITLE, 0, 0));
    ASSERT_TRUE(WaitFor([] { return Control("exists BTN_SEND_0") == 1; })) << DayLog();
  }
  void Close(ProgramRun& run) {
    ASSERT_TRUE(plat::PostMessage(plat::FindWindow("TfrmMain", kCaption), plat::WM_CLOSE, 0, 0));
    EXPECT_EQ(run.Finish(), 0) << run.Output();
    EXPECT_EQ(run.Output().find("terminate called"), std::string::npos);
  }

  TempTree tree_;
  sim::CloudServer cloud_;
  sim::ComponentServer component_;
};

TEST_F(TitleRoadTest, AWaitingTitleIsListedFilledIntoTheComponentAndRemoved) {
  ProgramRun run(tree_, /*acceptQuestions=*/true);
  StartProgram(run);
  QueueTitle("K1", "甲公司");
  ListOneTitle();
  EXPECT_EQ(cloud_.Count("getWaitTitle"), 1);
  const std::string dk = ReadFile(tree_.Tmp() / "Veltranelog" / "dk.txt");
  EXPECT_NE(titles::DecipherPendingList(dk).find("甲公司~3号桌~<ghdwmc>甲公司</ghdwmc>"), std::string::npos);

  ASSERT_EQ(Control("click BTN_SEND_0"), 1);
  ASSERT_TRUE(WaitFor([&] { return !component_.Requests().empty(); })) << DayLog();
  const auto received = component_.Requests().front();
  EXPECT_EQ(received.business, "1002");
  EXPECT_TRUE(received.codeOk);
  EXPECT_NE(received.request.find("<ghdwmc>甲公司</ghdwmc>"), std::string::npos) << received.request;
  EXPECT_NE(received.request.find("<ghdwdzdh>北京010-1</ghdwdzdh>"), std::string::npos) << received.request;
  ASSERT_TRUE(WaitFor([] { return Control("exists BTN_SEND_0") == 0; }));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(tree_.Tmp() / "Veltranelog" / "dk.txt").empty(); }));
  Close(run);
}

// A fill that fails always tells the user why, in exactly one message, and keeps the row: from the
// row's "填充" and from the search results' "填充", by the title-fill request (fillserver 0) and
// by the screen-position fill (fillserver 1), with list fill off (its notice alone, nothing sent).
struct FailCase {
  const char* name;
  int fillserver;
  int listfill;
  const char* mode;  // of the component; "" stops it
  bool fromResults;  // the search results' "填充" instead of the row's
  const char* box;   // part of the message shown
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FillFailureTest : public TitleRoadTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FillFailureTest, ShowsWhyOnceAndKeepsTheRow) {
  const FailCase& c = GetParam();
  if (*c.mode) {
    component_.SetMode(c.mode, "发票开具页面未打开");
  } else {
    component_.Stop();
  }
  const fs::path ini = tree_.App() / "Tollvane.INI";
  SetIni(ini, "SETTING", "fillserver", std::to_string(c.fillserver));
  SetIni(ini, "SETTING", "listfill", std::to_string(c.listfill));
  ProgramRun run(tree_, /*acceptQuestions=*/true);
  StartProgram(run);
  QueueTitle("K2", "乙公司");
  ListOneTitle();
  const std::size_t before = run.BoxText().size();
  if (c.fromResults) {
    ASSERT_EQ(Control("type titlePage/edtSearch 乙"), 1);
    ASSERT_EQ(Control("click titlePage/btnSearch"), 1);
    ASSERT_TRUE(WaitFor([] { return Control("exists frmYunTitleList/btnConfirm") == 1; })) << run.BoxText();
    ASSERT_EQ(Control("click frmYunTitleList/btnConfirm"), 1);
  } else {
    ASSERT_EQ(Control("click BTN_SEND_0"), 1);
  }
  ASSERT_TRUE(WaitFor([&] { return run.BoxText().find(c.box, before) != std::string::npos; },
                      std::chrono::seconds(20)))
      << run.BoxText();
  // The window answers on the thread that ran the click, so the click's handler is over here and
  // a second message would already be recorded.
  ASSERT_EQ(Control("exists BTN_SEND_0"), 1);
  const std::string shown = run.BoxText().substr(before);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
  if (c.listfill != 1 && c.fillserver == 1) {
    EXPECT_TRUE(component_.Requests().empty());
  }
  Close(run);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillFailureTest,
    ::testing::Values(FailCase{"Refused", 0, 0, "refuse", false, "发票开具页面未打开"},
                      FailCase{"RefusedWithoutText", 0, 0, "mute", false, "抬头填充失败!"},
                      FailCase{"NoAnswer", 0, 0, "fail", false, "开票组件未返回结果"},
                      FailCase{"Absent", 0, 0, "", false, "无法连接开票组件"},
                      FailCase{"NoAnswerInTime", 0, 0, "hang", false, "开票组件无响应"},
                      FailCase{"PositionRefusedWithoutText", 1, 1, "mute", false, "抬头填充失败!"},
                      FailCase{"ListFillOff", 1, 0, "accept", false, "如需列表一键填充"},
                      FailCase{"ResultsRefusedWithoutText", 0, 0, "mute", true, "抬头填充失败!"},
                      FailCase{"ResultsListFillOff", 1, 0, "accept", true, "如需列表一键填充"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TitleRoadTest, EveryLinkOpensItsPageAndUsageEventsEndBeforeTheExit) {
  ProgramRun run(tree_, /*acceptQuestions=*/true);
  StartProgram(run);
  const char* links[] = {"btnquery", "lblQuery", "btnZdkp_OK", "N23", "N24", "lblGG", "N36"};
  for (const char* name : links) ASSERT_EQ(Control(std::string("click ") + name), 1) << name;
  std::vector<std::string> urls;
  ASSERT_TRUE(WaitFor([&] {
    urls.clear();
    std::istringstream in(ReadFile(Urls()));
    for (std::string line; std::getline(in, line);) urls.push_back(line);
    return urls.size() >= std::size(links);
  })) << ReadFile(Urls());
  ASSERT_EQ(urls.size(), std::size(links));
  // The record pages: the address the record server knows, whose code carries the account
  // enciphered with the INI's key; neither the password nor its Base64 form stands in it.
  const std::string prefix = "http://buy.test/w/third.do?method=vexaEnt&code=";
  const std::string pages[] = {"003", "003", ""};
  for (int i : {0, 1, 2}) {
    ASSERT_EQ(urls[i].rfind(prefix, 0), 0u) << urls[i];
    const std::string code = urls[i].substr(prefix.size());
    EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos) << code;
    EXPECT_EQ(Base64Decode(TVeskDESComp().DecryStrHex(code, kRecordKey)),
              std::string(kTaxNo) + ",merchant,S3cret-pw," + pages[i]);
    EXPECT_EQ(urls[i].find("S3cret-pw"), std::string::npos);
    EXPECT_EQ(urls[i].find(Base64Encode("S3cret-pw").substr(0, 8)), std::string::npos);
  }
  EXPECT_NE(urls[5].find("&by=2"), std::string::npos) << urls[5];
  EXPECT_NE(urls[6].find("&by=1"), std::string::npos) << urls[6];

  // Usage events: the phone-scanner button ("07") and a search without a keyword ("02").
  ASSERT_EQ(Control("click btnUser"), 1);
  ASSERT_EQ(Control("click btnSearch"), 1);
  ASSERT_TRUE(WaitFor([&] { return run.BoxText().find("关键字不能为空！") != std::string::npos; })) << run.BoxText();
  ASSERT_TRUE(WaitFor([&] { return cloud_.Count("addUserOperateTj") >= 2; }));
  Close(run);
}

// "删除" removes the row the merchant selected and leaves no row selected: a second "删除"
// removes nothing until the merchant picks another row.
TEST_F(TitleRoadTest, DeleteRemovesOnlyTheRowsTheMerchantPicked) {
  ProgramRun run(tree_, /*acceptQuestions=*/true);
  StartProgram(run);
  std::string datas;
  for (const char* name : {"甲公司", "乙公司", "丙公司"}) {
    datas += std::string(datas.empty() ? "" : ",") + "{\"fkfMc\":\"" + name + "\",\"fkfSbh\":\"91110000MA00000001\"}";
  }
  cloud_.QueueWaitTitle("K4", "{\"datas\":[" + datas + "]}");
  ASSERT_TRUE(plat::PostMessage(plat::FindWindow("TfrmZDKP", "自动开票"), plat::WM_ZDKP_WAITTITLE, 0, 0));
  ASSERT_TRUE(WaitFor([] { return Control("exists BTN_SEND_2") == 1; })) << DayLog();
  const auto names = [&] {
    std::string list;
    std::istringstream in(titles::DecipherPendingList(ReadFile(tree_.Tmp() / "Veltranelog" / "dk.txt")));
    for (std::string row; std::getline(in, row, ',');) {
      if (row.find('~') != std::string::npos) list += row.substr(0, row.find('~')) + " ";
    }
    return list;
  };
  ASSERT_TRUE(WaitFor([&] { return names() == "甲公司 乙公司 丙公司 "; })) << names();

  ASSERT_EQ(Control("select titlePage/lvTitleList 1"), 1);
  ASSERT_EQ(Control("click titlePage/pmDel/MenuItem2"), 1);
  ASSERT_TRUE(WaitFor([] { return Control("exists BTN_SEND_2") == 0; }));
  EXPECT_EQ(names(), "甲公司 丙公司 ");
  // The second "删除", then a box that shows after it has run (clicks run in their order).
  const std::size_t before = run.BoxText().size();
  ASSERT_EQ(Control("click titlePage/pmDel/MenuItem2"), 1);
  ASSERT_EQ(Control("click btnUser"), 1);
  ASSERT_TRUE(WaitFor([&] { return run.BoxText().find("手机充当扫描枪", before) != std::string::npos; }));
  EXPECT_EQ(Control("exists BTN_SEND_1"), 1);
  EXPECT_EQ(names(), "甲公司 丙公司 ");

  ASSERT_EQ(Control("select titlePage/lvTitleList 0"), 1);
  ASSERT_EQ(Control("click titlePage/pmDel/MenuItem2"), 1);
  ASSERT_TRUE(WaitFor([] { return Control("exists BTN_SEND_1") == 0; }));
  EXPECT_EQ(names(), "丙公司 ");
  Close(run);
}

// The settings page's server box saved without a change keeps addresses longer than the edits'
// 20 characters whole, in the program INI and for the next start.
TEST_F(TitleRoadTest, SettingsPageSavesLongServerAddressesWhole) {
  const std::string ip = "fpsc.example-taxbureau.gov.cn";
  const std::string cbdz = "http://fpsc.example-taxbureau.gov.cn/cbdz/report.do";
  const fs::path ini = tree_.App() / "Tollvane.INI";
  SetIni(ini, "DEFAULT", "sj_ip", ip);
  SetIni(ini, "DEFAULT", "sj_port", "8001");
  SetIni(ini, "DEFAULT", "sj_cbdz", cbdz);
  const auto stored = [&](const char* key) { return plat::TIniFile(ini).ReadString("DEFAULT", key, "?"); };
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ProgramRun run(tree_, /*acceptQuestions=*/true);
    StartProgram(run);
    // 编辑, the port changed (so the save can be seen), 保存.
    ASSERT_EQ(Control("click btnSave"), 1);
    const std::string port = start == 0 ? "8002" : "8003";
    ASSERT_EQ(Control("type edtSJPort " + port), 1);
    ASSERT_EQ(Control("click btnSave"), 1);
    ASSERT_TRUE(WaitFor([&] { return stored("sj_port") == port; })) << stored("sj_port");
    EXPECT_EQ(stored("sj_ip"), ip);
    EXPECT_EQ(stored("sj_cbdz"), cbdz);
    Close(run);
  }
}

// The windows behind the hidden menus and tool buttons: each step presses a control and the
// window it names must come up; it is closed again before the next step.
struct OpenStep {
  const char* press;   // a path of names, as the control channel takes it
  const char* window;  // what must be shown afterwards
};

TEST_F(TitleRoadTest, EveryMenuItemAndToolButtonOpensItsWindow) {
  ProgramRun run(tree_, /*acceptQuestions=*/true);
  StartProgram(run);
  QueueTitle("K3", "丙公司");
  ListOneTitle();
  const OpenStep steps[] = {
      {"N4", "frmInputTitle"},             // main menu 抬头填充 > 身份证填充
      {"ToolButton6", "pmSFZ"},            // tool button 抬头填充 pops its menu up
      {"MenuItem1", "frmInputTitle"},      // and its 身份证填充
      {"ToolButton5", "pmHelp"},           // tool button 帮助
      {"N20", "frmAbout"},                 // and its 关于
      {"ToolButton1", "frmBindQr"},        // the cashier-binding QR code
      {"titlePage/pmDel/mmiLook", "frmTitleInfo"},  // 查看详细 on the pending list's selected row
  };
  ASSERT_EQ(Control("select titlePage/lvTitleList 0"), 1);
  for (const OpenStep& step : steps) {
    const std::string window = step.window;
    ASSERT_EQ(Control(std::string("click ") + step.press), 1) << step.press;
    ASSERT_TRUE(WaitFor([&] { return Control("visible " + window) == 1; }, std::chrono::seconds(10)))
        << step.press << " did not open " << window << "\n" << run.BoxText();
    ASSERT_EQ(Control("close " + window), 1) << window;
    ASSERT_TRUE(WaitFor([&] { return Control("visible " + window) == 0; }, std::chrono::seconds(10))) << window;
  }
  // The cashier-binding window counts as a usage event ("06").
  EXPECT_TRUE(WaitFor([&] { return cloud_.Count("addUserOperateTj") >= 1; }));

  // 查看详细 of the search results: found by a keyword, the first result is selected.
  ASSERT_EQ(Control("type titlePage/edtSearch 丙"), 1);
  ASSERT_EQ(Control("click titlePage/btnSearch"), 1);
  ASSERT_TRUE(WaitFor([] { return Control("exists frmYunTitleList") == 1; })) << run.BoxText();
  ASSERT_EQ(Control("click frmYunTitleList/pmDel/mmiLook"), 1);
  ASSERT_TRUE(WaitFor([] { return Control("visible frmTitleInfo") == 1; }, std::chrono::seconds(10)));
  ASSERT_EQ(Control("close frmTitleInfo"), 1);
  ASSERT_TRUE(WaitFor([] { return Control("visible frmTitleInfo") == 0; }, std::chrono::seconds(10)));
  Close(run);
}

}  // namespace
