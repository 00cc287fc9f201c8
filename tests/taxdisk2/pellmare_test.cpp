// The golden-tax-disk bridge: Config.xml of the golden-tax-disk program, the taxpayer's set.ini,
// the App Paths entry in the file registry, and the program's stand-in (its process and its
// "自动导入" window). These tests start and end processes of that name, so they hold a lock.
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "PellmareBridge.h"
#include "Common.h"
#include "Process.h"
#include "Publicfunc.h"
#include "Registry.h"
#include "Tdk2Support.h"
#include "WinMsg.h"

namespace tdk2 {
namespace {

class GoldTaxBridgeTest : public Tdk2Test {
  // The program looks for the golden-tax program by its process name, machine-wide: no other run
  // of these tests may start one meanwhile.
  tvtest::MachineLock goldTaxProcess_{"goldtax-process"};

 public:
  void SetUp() override {
    Tdk2Test::SetUp();
    ctx_.m_hx_path = (root_ / "goldtax").string();
    config_ = root_ / "goldtax" / "Config" / "Common" / "Config.xml";
  }
  void TearDown() override {
    for (int pid : pids_) plat::TerminateProcessById(pid, 0);
    Tdk2Test::TearDown();
  }

  void WriteConfig(const std::string& children) {
    WriteFile(config_, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Config>\r\n  <Other value=\"keep\" />\r\n" +
                           children + "</Config>\r\n");
  }
  static std::string Element(const std::string& name, const std::string& folder) {
    return "  <" + name + " value=\"" + EncodeWideBase64(folder) + "\" />\r\n";
  }
  std::string Setting(const std::string& key) { return Ini(SetIni(), "SETTING", key); }
  // The value attribute of a Config.xml element, decoded; "<none>" when the element is missing.
  std::string ConfigValue(const std::string& name) {
    const std::string text = ReadFile(config_);
    const std::size_t at = text.find("<" + name + " ");
    if (at == std::string::npos) return "<none>";
    const std::size_t v = text.find("value=\"", at) + 7;
    return DecodeWideBase64(text.substr(v, text.find('"', v) - v));
  }

  // Starts the stand-in of the golden-tax-disk program and waits until it is up.
  int StartGoldTax(bool window, const std::string& report = {}) {
    std::vector<std::string> args;
    if (!window) args.push_back("--no-window");
    args.insert(args.end(), {"--home", ctx_.m_hx_path});
    if (!report.empty()) args.insert(args.end(), {"--report", report});
    const int pid = plat::StartProgram((ToolsFolder() / "Pellmare.Framework.Startup").string(), args,
                                       plat::ShowMode::Hidden);
    EXPECT_GT(pid, 0);
    if (pid > 0) pids_.push_back(pid);
    EXPECT_TRUE(WaitUntil([&] {
      if (!IsProcessRunning(tdk::kPellmareProcess)) return false;
      return !window || tdk::FindAutoImportWindow() == 0;
    }));
    return pid;
  }

  fs::path config_;
  std::vector<int> pids_;
};

TEST_F(GoldTaxBridgeTest, ReadTakesTheFoldersIntoTheFieldsAndAnEmptySetIni) {
  WriteConfig(Element("DZFPDJ_DRPATH", "/gold/导入") + Element("DZFPDJ_HXPATH", "/gold/out") +
              Element("DZFPDJ_BFPATH", "/gold/back"));
  EXPECT_EQ(tdk::ReadPellmareConfig(ctx_), 1);
  EXPECT_EQ(ctx_.m_dp_in, "/gold/导入");
  EXPECT_EQ(ctx_.m_dp_out, "/gold/out");
  EXPECT_EQ(ctx_.m_dp_back, "/gold/back");
  EXPECT_EQ(Setting("dp_in"), "/gold/导入");
  EXPECT_EQ(Setting("dp_out"), "/gold/out");
  EXPECT_EQ(Setting("dp_back"), "/gold/back");
  EXPECT_NE(DayLog().find("m_hx_path:" + tdk::PellmareConfigPath(ctx_)), std::string::npos);
}

TEST_F(GoldTaxBridgeTest, ReadNeverOverwritesStoredFolders) {
  WriteFile(SetIni(), "[SETTING]\r\ndp_in=/mine/in\r\nkeytype=1\r\n");
  WriteConfig(Element("DZFPDJ_DRPATH", "/gold/in") + Element("DZFPDJ_HXPATH", "/gold/out") +
              Element("DZFPDJ_BFPATH", "/gold/back"));
  EXPECT_EQ(tdk::ReadPellmareConfig(ctx_), 1);
  EXPECT_EQ(ctx_.m_dp_in, "/gold/in");
  EXPECT_EQ(Setting("dp_in"), "/mine/in");
  EXPECT_EQ(Setting("dp_out"), "/gold/out");
  EXPECT_EQ(Setting("keytype"), "1");
}

TEST_F(GoldTaxBridgeTest, ReadResultNeedsAllThreeFolders) {
  struct Case {
    std::string children;
    int result;
  };
  const std::vector<Case> cases = {
      // Only the backup folder named: the import is not set up.
      {Element("DZFPDJ_BFPATH", "/gold/back"), 0},
      {Element("DZFPDJ_DRPATH", "/gold/in") + Element("DZFPDJ_BFPATH", "/gold/back"), 0},
      {Element("DZFPDJ_DRPATH", "") + Element("DZFPDJ_HXPATH", "/o") + Element("DZFPDJ_BFPATH", "/b"), 0},
      {"  <DZFPDJ_DRPATH value=\"!!notbase64\" />\r\n" + Element("DZFPDJ_HXPATH", "/o") +
           Element("DZFPDJ_BFPATH", "/b"),
       0},
  };
  for (const Case& c : cases) {
    ctx_.m_dp_in = ctx_.m_dp_out = ctx_.m_dp_back = "";
    fs::remove(SetIni());
    WriteConfig(c.children);
    EXPECT_EQ(tdk::ReadPellmareConfig(ctx_), c.result) << c.children;
  }
  // Files that cannot be used give 0 and change nothing.
  ctx_.m_dp_in = "held";
  for (const std::string& text : {std::string("<Config><DZFPDJ_DRPATH value=\"x\">"),
                                  std::string("<Settings><DZFPDJ_DRPATH value=\"eAA=\"/></Settings>")}) {
    WriteFile(config_, text);
    EXPECT_EQ(tdk::ReadPellmareConfig(ctx_), 0) << text;
    EXPECT_EQ(ctx_.m_dp_in, "held");
  }
  fs::remove(config_);
  EXPECT_EQ(tdk::ReadPellmareConfig(ctx_), 0);
  ctx_.m_hx_path.clear();
  EXPECT_EQ(tdk::ReadPellmareConfig(ctx_), 0);
}

TEST_F(GoldTaxBridgeTest, WritePointsTheProgramAtThisInstallation) {
  WriteFile(SetIni(), "[SETTING]\r\ndp_in=/old/in\r\nskp_kl=1\r\n");
  WriteConfig(Element("DZFPDJ_DRPATH", "/old/in") + Element("DZFPDJ_HXPATH", "/old/out"));
  EXPECT_EQ(tdk::WritePellmareConfig(ctx_), 1);
  const std::string in = ctx_.m_hxFilePath + "dp_in";
  EXPECT_EQ(ctx_.m_dp_in, in);
  EXPECT_EQ(ctx_.m_dp_back, ctx_.m_hxFilePath + "dp_back");
  for (const char* f : {"dp_in", "dp_out", "dp_back"}) EXPECT_TRUE(fs::is_directory(ctx_.m_hxFilePath + f)) << f;
  EXPECT_EQ(ConfigValue("DZFPDJ_DRPATH"), in);
  EXPECT_EQ(ConfigValue("DZFPDJ_HXPATH"), ctx_.m_hxFilePath + "dp_out");
  EXPECT_EQ(ConfigValue("DZFPDJ_BFPATH"), ctx_.m_hxFilePath + "dp_back");
  EXPECT_EQ(ConfigValue("DZFPDJ_INTERVAL"), "5");  // appended, it was missing
  EXPECT_NE(ReadFile(config_).find("<Other value=\"keep\""), std::string::npos);
  EXPECT_EQ(Setting("dp_in"), in);  // overwritten
  EXPECT_EQ(Setting("dp_out"), ctx_.m_hxFilePath + "dp_out");
  EXPECT_EQ(Setting("skp_kl"), "1");
  // The file was replaced whole: no temporary file is left beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(config_.parent_path())) ++files;
  EXPECT_EQ(files, 1);
  // Reading it back finds the import set up.
  EXPECT_EQ(tdk::ReadPellmareConfig(ctx_), 1);

  // A file that cannot be used is left as it is.
  for (const std::string& text : {std::string("<Config><broken"), std::string("<Settings/>")}) {
    WriteFile(config_, text);
    EXPECT_EQ(tdk::WritePellmareConfig(ctx_), 0);
    EXPECT_EQ(ReadFile(config_), text);
  }
  fs::remove(config_);
  EXPECT_EQ(tdk::WritePellmareConfig(ctx_), 0);
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(GoldTaxBridgeTest, LocateFindsTheProgramThroughItsAppPaths) {
  ctx_.m_hx_path.clear();
  tdk::LocatePellmareSoftware(ctx_);
  EXPECT_EQ(ctx_.m_hx_path, "");
  const std::string folder = (root_ / "goldtax").string();
  ASSERT_TRUE(plat::Registry::WriteString(plat::RegRoot::LocalMachine,
                                          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\pmkp.exe", "Path",
                                          folder));
  WriteConfig(Element("DZFPDJ_DRPATH", "/g/in") + Element("DZFPDJ_HXPATH", "/g/out") +
              Element("DZFPDJ_BFPATH", "/g/back"));
  tdk::LocatePellmareSoftware(ctx_);
  EXPECT_EQ(ctx_.m_hx_path, folder);
  EXPECT_EQ(ctx_.m_dp_in, "/g/in");
}

TEST_F(GoldTaxBridgeTest, WriteEndsARunningProgramFirst) {
  WriteConfig("");
  const int pid = StartGoldTax(true);
  EXPECT_EQ(tdk::WritePellmareConfig(ctx_), 1);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"检测到金税开票软件正在运行，必须先关闭，请单击确认关闭软件"}));
  EXPECT_FALSE(plat::ProcessExists(pid));
  EXPECT_FALSE(IsProcessRunning(tdk::kPellmareProcess));

  // Started again, the program reads the new folders (its own decoder of the wide form).
  const fs::path report = root_ / "report.txt";
  StartGoldTax(false, report.string());
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(report).find("ready") != std::string::npos; }));
  const std::string seen = ReadFile(report);
  EXPECT_NE(seen.find("DZFPDJ_DRPATH=" + ctx_.m_hxFilePath + "dp_in\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("DZFPDJ_INTERVAL=5\n"), std::string::npos) << seen;
}

TEST_F(GoldTaxBridgeTest, TimerWarnsOnlyForAGoldenTaxDiskWithoutItsImportScreen) {
  std::vector<std::string> timer;
  const auto setTimer = [&](bool on) { timer.push_back(on ? "on" : "off"); };

  // A tax-control disk: nothing, even with the program missing.
  ctx_.m_keytype = "0";
  tdk::tmcheckKPSoftTimer(ctx_, setTimer);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(timer.empty());

  ctx_.m_keytype = "1";
  tdk::tmcheckKPSoftTimer(ctx_, setTimer);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"检测到金税开票软件没有启动！"}));
  EXPECT_EQ(timer, (std::vector<std::string>{"off", "on"}));
  EXPECT_EQ(plat::UiService::Recorded().at(0).icon, plat::BoxIcon::Information);

  // Running without its automatic-import screen.
  const int pid = StartGoldTax(false);
  tdk::tmcheckKPSoftTimer(ctx_, setTimer);
  EXPECT_EQ(Boxes().back(), "检测到没有进入自动导入界面！");
  plat::TerminateProcessById(pid, 0);

  // Running with the screen open: no message.
  plat::UiService::ClearRecorded();
  timer.clear();
  StartGoldTax(true);
  tdk::tmcheckKPSoftTimer(ctx_, setTimer);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(timer.empty());
}

}  // namespace
}  // namespace tdk2
