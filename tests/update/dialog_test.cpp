// The update dialog on the offscreen platform, driven through its buttons and timers, with the
// update server stand-in on loopback and a temporary program folder.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "MendwellDlg.h"
#include "UpgradeApp.h"
#include "Process.h"
#include "ProgressDlg.h"
#include "UpdateServer.h"
#include "UpdateUiSupport.h"
#include "XMLParse.h"

namespace {

using namespace updtest;
using upd::ui::CMendwellDlg;
using Release = sim::UpdateServer::Release;
using Fault = sim::UpdateServer::Fault;

// The tips text written into Upgrade.xml. Expected box texts end with it, appended with no
// separator.
constexpr const char* kTips = "如有问题请联系客服";

// Each test gets a running server, an Upgrade.xml at 1.0.0, a main program script, the updater
// file and data.txt. release_ describes 1.0.1 but is only served once a test calls Publish, so a
// test can change it first.
class UpdateDialogTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    ASSERT_GT(server_.Start(), 0);
    WriteUpgradeXml("1.0.0");
    // The main program: records that it was started.
    WriteFile(app_ / "Main", "#!/bin/sh\necho started > \"$(dirname \"$0\")/main-started\"\n");
    // Without the execute bit the script could not be started, and MainStarted would wait out its
    // full time.
    fs::permissions(app_ / "Main", fs::perms::owner_all);
    WriteFile(app_ / "Upgrade", "the running updater");
    WriteFile(app_ / "data.txt", "old data");
    release_.version = "1.0.1";
    // Each entry holds a name, a folder in backslash form and the content. The second entry must
    // end up under images/skin in the program folder.
    release_.files = {{"data.txt", "", "new data", std::nullopt},
                      {"skin.png", "images\\skin", "png bytes", std::nullopt},
                      {"UpdateLog.txt", "", "1. 修复部分问题", std::nullopt}};
  }
  void TearDown() override {
    // Sleepers run for 120 seconds; killing them here keeps them from outliving the test.
    for (int pid : children_) plat::TerminateProcessById(pid, 0);
    TempFolderTest::TearDown();
  }
  void WriteUpgradeXml(const std::string& version) {
    // The listed program name is "Main.exe" while the file on disk is "Main". MainStarted relies
    // on the updater starting it anyway. The help address points at port 1; only the open handler
    // sees it, and nothing connects there.
    WriteFile(app_ / "Upgrade.xml", UpgradeXml(server_.BaseUrl(), version, "Main.exe",
                                               std::string("\t<tips>") + kTips + "</tips>\n\t<openurl>http://127.0.0.1:1/help</openurl>\n"));
  }
  std::unique_ptr<CMendwellDlg> Dialog(const std::string& commandLine) {
    auto dlg = std::make_unique<CMendwellDlg>(upd::ParseUpgradeCommandLine(commandLine), app_, "Upgrade");
    // Short waits and a 10 ms script poll keep runs that wait on a process or a script quick.
    dlg->Runner().SetWaitTimes(1, 1);
    dlg->Engine().SetScriptPollMs(10);
    return dlg;
  }
  // Opens the dialog and waits until its run has closed it.
  static void OpenAndWait(CMendwellDlg& dlg) {
    bool finished = false;
    // The handler is connected before Open, so a run that ends during Open is not missed.
    QObject::connect(&dlg, &QDialog::finished, [&] { finished = true; });
    dlg.Open();
    // A fatal failure here only leaves this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(WaitFor([&] { return finished; }));
  }
  // Row states as these tests read them: 0 untouched, 1 reached but not finished, 2 done, 3
  // failed.
  std::vector<int> Steps(const CMendwellDlg& dlg) const {
    return {dlg.StepState(0), dlg.StepState(1), dlg.StepState(2), dlg.StepState(3)};
  }
  std::string InstalledVersion() {
    upd::CXMLParse xml;
    // The version under the "info" root of Upgrade.xml, which the updater rewrites after a
    // successful install.
    return xml.GetChildText(xml.Load(app_ / "Upgrade.xml", "info"), "version");
  }
  // The main program is started without waiting for it, so the marker file may appear only after a
  // while.
  bool MainStarted() { return WaitFor([&] { return fs::exists(app_ / "main-started"); }); }
  // A notification may carry no data; that is read as empty text.
  static std::string Text(const plat::WinMessage& m) { return m.data ? *m.data : std::string(); }
  int StartSleeper() {
    // The sleeper plays a main program whose pid the updater waits on. It is recorded so that
    // TearDown kills it.
    int pid = plat::StartProgram("/bin/sleep", {"120"}, plat::ShowMode::Hidden);
    children_.push_back(pid);
    return pid;
  }

  sim::UpdateServer server_;
  Release release_;
  CallerWindow caller_;
  // Desktop's constructor installs the box answerer and the open handler. Every box here is
  // answered OK unless a test calls Answer.
  Desktop desktop_;
  std::vector<int> children_;
};

// With no action the dialog just waits for a button. Cancel rejects it before any request or
// notification.
TEST_F(UpdateDialogTest, InteractiveStartWaitsAndCancelEndsWithoutARun) {
  auto dlg = Dialog("");
  dlg->Open();
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(dlg->windowTitle(), "在线升级");
  for (int row = 0; row < 4; ++row) {
    EXPECT_TRUE(dlg->RowIcon(row)->pixmap().isNull());
    EXPECT_FALSE(dlg->RowText(row)->isEnabled());
  }
  EXPECT_FALSE(dlg->SettingsButton()->isVisible());
  EXPECT_TRUE(dlg->UpgradeButton()->isEnabled());
  dlg->CancelButton()->click();
  EXPECT_EQ(dlg->result(), QDialog::Rejected);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(caller_.Notifications().empty());
}

TEST_F(UpdateDialogTest, UpdateRunInstallsRestartsTheMainProgramAndNotifies) {
  server_.Publish(release_);
  auto dlg = Dialog(" action=update;hwnd=" + std::to_string(caller_.Handle()));
  dlg->Open();
  // The click runs the whole update before it returns, which is why the result is read right after
  // with no waiting.
  dlg->UpgradeButton()->click();

  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_EQ(Steps(*dlg), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_EQ(dlg->windowTitle(), "升级 1.0.0 到 1.0.1");
  EXPECT_FALSE(dlg->UpgradeButton()->isEnabled());
  EXPECT_FALSE(dlg->CancelButton()->isEnabled());
  EXPECT_FALSE(dlg->Progress()->isVisible());
  EXPECT_EQ(ReadFile(app_ / "data.txt"), "new data");
  EXPECT_EQ(ReadFile(app_ / "images" / "skin" / "skin.png"), "png bytes");
  EXPECT_EQ(InstalledVersion(), "1.0.1");
  // UP_TEMP itself stays, but empty.
  EXPECT_TRUE(fs::is_empty(app_ / "UP_TEMP"));
  EXPECT_TRUE(desktop_.Boxes().empty());
  EXPECT_TRUE(MainStarted());
  // The release's UpdateLog.txt is opened from the program folder; no box is shown on success.
  EXPECT_EQ(desktop_.Events(), (std::vector<std::string>{"open:" + (app_ / "UpdateLog.txt").string()}));

  auto notes = caller_.Notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].wParam, 1);
  // lParam is the payload length: the 5 bytes of "1.0.1" plus 11 NUL bytes make 16.
  EXPECT_EQ(notes[0].lParam, 16);
  EXPECT_EQ(Text(notes[0]), std::string("1.0.1") + std::string(11, '\0'));
}

TEST_F(UpdateDialogTest, NothingNewerSaysSoOpensTheHelpAddressAndStillRestarts) {
  // The same version on the server stops the run at the first row (state 1). The user is told so,
  // the help address is opened, and the main program is still started and the caller notified.
  release_.version = "1.0.0";
  server_.Publish(release_);
  auto dlg = Dialog("action=update;hwnd=" + std::to_string(caller_.Handle()));
  dlg->Open();
  dlg->UpgradeButton()->click();

  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_EQ(Steps(*dlg), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(desktop_.Events(), (std::vector<std::string>{
                                   std::string("box:您使用的是最新版本，无需进行升级\r\n版本号：1.0.0") + kTips,
                                   "open:http://127.0.0.1:1/help"}));
  ASSERT_EQ(desktop_.Boxes().size(), 1u);
  // The box caption is the updater name given to the dialog.
  EXPECT_EQ(desktop_.Boxes()[0].caption, "Upgrade");
  EXPECT_EQ(desktop_.Boxes()[0].icon, plat::BoxIcon::Warning);
  EXPECT_TRUE(MainStarted());
  ASSERT_EQ(caller_.Notifications().size(), 1u);
  EXPECT_EQ(caller_.Notifications()[0].wParam, 1);
  EXPECT_EQ(ReadFile(app_ / "data.txt"), "old data");
}

TEST_F(UpdateDialogTest, AFailedDownloadMarksItsRowAndLeavesEverythingAsItWas) {
  server_.Publish(release_);
  // Packages are fetched as the folder (backslashes turned to "/"), the name and ".zip".
  server_.SetFault("/images/skin/skin.png.zip", Fault::Status(404));
  // Without an action the Upgrade button still starts a run; hwnd only picks who is notified.
  auto dlg = Dialog("hwnd=" + std::to_string(caller_.Handle()));
  dlg->Open();
  dlg->UpgradeButton()->click();

  EXPECT_EQ(dlg->result(), QDialog::Rejected);
  // The download row failed (3), the first row is done, and the later rows were never reached.
  EXPECT_EQ(Steps(*dlg), (std::vector<int>{2, 3, 0, 0}));
  EXPECT_FALSE(dlg->RowIcon(1)->pixmap().isNull());
  EXPECT_FALSE(dlg->RowText(1)->isEnabled());
  EXPECT_TRUE(dlg->RowText(0)->isEnabled());
  EXPECT_TRUE(dlg->RowIcon(2)->pixmap().isNull());
  ASSERT_EQ(desktop_.Boxes().size(), 1u);
  EXPECT_EQ(desktop_.Boxes()[0].text,
            std::string("下载文件skin.png发生错误：\r\n远程文件不存在:/images/skin/skin.png.zip") + kTips);
  EXPECT_TRUE(caller_.Notifications().empty());
  EXPECT_EQ(ReadFile(app_ / "data.txt"), "old data");
  EXPECT_EQ(InstalledVersion(), "1.0.0");
  // Files fetched before the failure stay in UP_TEMP, so a later run need not fetch them again.
  EXPECT_EQ(ReadFile(app_ / "UP_TEMP" / "data.txt"), "new data");  // kept for the next run
  EXPECT_FALSE(fs::exists(app_ / "main-started"));
}

TEST_F(UpdateDialogTest, AFileNameLeavingTheProgramFolderStopsTheRunBeforeAnyDownload) {
  // "..\\..\\" would climb two folders above the program folder. The list is refused while it is
  // being read, so the first row fails and no package is requested.
  release_.files.push_back({"evil.txt", "..\\..\\", "escaped", std::nullopt});
  server_.Publish(release_);
  auto dlg = Dialog("action=update");
  dlg->Open();
  dlg->UpgradeButton()->click();

  EXPECT_EQ(dlg->result(), QDialog::Rejected);
  EXPECT_EQ(Steps(*dlg), (std::vector<int>{3, 0, 0, 0}));
  ASSERT_EQ(desktop_.Boxes().size(), 1u);
  EXPECT_EQ(desktop_.Boxes()[0].text.rfind("读取更新文件列表发生错误", 0), 0u);
  // Every request is checked; only the description files may have been fetched.
  for (const auto& r : server_.Requests()) EXPECT_EQ(r.path.find(".zip"), std::string::npos) << r.path;
  EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(app_.parent_path().parent_path() / "evil.txt"));
  EXPECT_EQ(ReadFile(app_ / "data.txt"), "old data");
}

// With only the build part newer (1.0.0 to 1.0.1), automatic mode installs without showing itself,
// asks nothing and leaves the main program running.
TEST_F(UpdateDialogTest, AutomaticBuildUpdateStaysHiddenAndLeavesTheMainProgramAlone) {
  server_.Publish(release_);
  auto dlg = Dialog("action=auto");
  OpenAndWait(*dlg);

  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_TRUE(dlg->Hiding());
  EXPECT_FALSE(dlg->Runner().NeedsRestart());
  EXPECT_EQ(ReadFile(app_ / "data.txt"), "new data");
  EXPECT_EQ(InstalledVersion(), "1.0.1");
  EXPECT_TRUE(desktop_.Boxes().empty());
}

TEST_F(UpdateDialogTest, AutomaticUpdateWaitsUntilTheMainProgramHasEnded) {
  // A rise in the minor part (1.0.0 to 1.1.0) makes automatic mode show a box, ask the main
  // program to end, wait for its pid, install, and then restart it.
  release_.version = "1.1.0";
  server_.Publish(release_);
  const int pid = StartSleeper();
  ASSERT_GT(pid, 0);
  // The main program ends when it is told to.
  caller_.OnMessage([&](const plat::WinMessage& m) {
    // A notification with wParam 2 is how the updater asks the main program to quit; the caller
    // obeys by killing the sleeper.
    if (m.msg == plat::WM_UPGRADE_NOTIFY && m.wParam == 2) plat::TerminateProcessById(pid, 0);
  });
  auto dlg = Dialog("action=auto;hwnd=" + std::to_string(caller_.Handle()) + ";pid=" + std::to_string(pid));
  OpenAndWait(*dlg);

  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_FALSE(dlg->Hiding());
  ASSERT_EQ(desktop_.Boxes().size(), 1u);
  EXPECT_EQ(desktop_.Boxes()[0].text, "升级文件下载完毕,点击确定暂时退出应用程序并完成更新.");
  EXPECT_EQ(desktop_.Boxes()[0].caption, "更新");
  EXPECT_EQ(desktop_.Boxes()[0].icon, plat::BoxIcon::Information);
  auto notes = caller_.Notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].wParam, 2);
  // The first notification (wParam 2, lParam 0) is the request to quit; the second (wParam 1)
  // reports the finished update.
  EXPECT_EQ(notes[0].lParam, 0);
  EXPECT_EQ(notes[1].wParam, 1);
  EXPECT_EQ(ReadFile(app_ / "data.txt"), "new data");
  EXPECT_TRUE(MainStarted());  // the minor part rose
}

TEST_F(UpdateDialogTest, AMainProgramThatDoesNotEndStopsTheUpdate) {
  release_.version = "2.0.0";
  server_.Publish(release_);
  // Answering Cancel stops at the first OK/Cancel question. Answering OK repeats the question
  // until 11 have been asked, then ends with the failure box.
  struct Case {
    const char* name;
    int answer;
    size_t questions;
    const char* lastBox;
  };
  const Case cases[] = {
      {"cancelled", plat::IDCANCEL, 1, "应用程序暂时无法退出,请手动退出后点击确定继续完成更新."},
      {"given up", plat::IDOK, 11, "应用程序暂时无法退出,更新失败."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Boxes() reads one shared recording, so the previous case's boxes are cleared first.
    plat::UiService::ClearRecorded();
    desktop_.Answer([&](const plat::BoxRequest&) { return c.answer; });
    const int pid = StartSleeper();
    auto dlg = Dialog("action=update;pid=" + std::to_string(pid));
    dlg->Open();
    dlg->UpgradeButton()->click();

    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    // The third row was reached but not finished; the files are still in UP_TEMP and nothing was
    // installed.
    EXPECT_EQ(Steps(*dlg), (std::vector<int>{2, 2, 1, 0}));
    auto boxes = desktop_.Boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().text, c.lastBox);
    size_t questions = 0;
    for (const auto& b : boxes) questions += b.buttons == plat::BoxButtons::OkCancel ? 1 : 0;
    EXPECT_EQ(questions, c.questions);
    EXPECT_EQ(ReadFile(app_ / "data.txt"), "old data");
    EXPECT_EQ(ReadFile(app_ / "UP_TEMP" / "data.txt"), "new data");
    EXPECT_FALSE(fs::exists(app_ / "main-started"));
  }
}

TEST_F(UpdateDialogTest, ANewUpdaterIsHandedToTheSelfReplacer) {
  // The release carries a new updater and the replacer. The run installs only the replacer, starts
  // it with the same command line, and closes as accepted without installing anything else.
  release_.files.push_back({"Upgrade.exe", "", "the new updater", std::nullopt});
  release_.files.push_back(
      {"Mendpost.exe", "", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/mendpost-args\"\n", std::nullopt});
  server_.Publish(release_);
  const std::string line = "action=update;hwnd=" + std::to_string(caller_.Handle());
  auto dlg = Dialog(line);
  dlg->Open();
  dlg->UpgradeButton()->click();

  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_EQ(Steps(*dlg), (std::vector<int>{2, 2, 1, 0}));
  // The script makes the file before its echo fills it: wait for the whole line.
  ASSERT_TRUE(WaitFor([&] {
    const std::string args = ReadFile(app_ / "mendpost-args");
    return !args.empty() && args.back() == '\n';
  }));
  EXPECT_EQ(ReadFile(app_ / "mendpost-args"), line + "\n");
  EXPECT_EQ(ReadFile(app_ / "Upgrade"), "the running updater");
  // The new updater waits in UP_TEMP for the replacer; the running one is untouched.
  EXPECT_EQ(ReadFile(app_ / "UP_TEMP" / "Upgrade"), "the new updater");
  EXPECT_EQ(ReadFile(app_ / "data.txt"), "old data");
  EXPECT_EQ(InstalledVersion(), "1.0.0");
  EXPECT_TRUE(caller_.Notifications().empty());
  EXPECT_TRUE(desktop_.Boxes().empty());
}

TEST_F(UpdateDialogTest, TheRunAfterSelfReplacementInstallsFromUpTemp) {
  // What the first run left in UP_TEMP.
  server_.Publish(release_);
  {
    // A first engine run leaves the description files and the fetched files in UP_TEMP, as a
    // self-replacing run would.
    upd::CUpdateEngine first(app_, "Upgrade");
    ASSERT_EQ(first.FetchUpdateInfo(), 1);
    ASSERT_EQ(first.DownloadAll(), 1);
  }
  server_.ClearRequests();
  auto dlg = Dialog("restart=true;action=update;hwnd=" + std::to_string(caller_.Handle()));
  dlg->Open();
  dlg->UpgradeButton()->click();  // does nothing in this run
  // The rows are still 0 because this run starts later from the event loop; only WaitFor's event
  // pumping lets it happen.
  EXPECT_EQ(Steps(*dlg), (std::vector<int>{0, 0, 0, 0}));
  bool finished = false;
  QObject::connect(dlg.get(), &QDialog::finished, [&] { finished = true; });
  ASSERT_TRUE(WaitFor([&] { return finished; }));

  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_EQ(Steps(*dlg), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(ReadFile(app_ / "data.txt"), "new data");
  EXPECT_EQ(InstalledVersion(), "1.0.1");
  ASSERT_EQ(caller_.Notifications().size(), 1u);
  // Only the version part of the payload is checked here, not its padding.
  EXPECT_EQ(Text(caller_.Notifications()[0]).substr(0, 5), "1.0.1");
  EXPECT_TRUE(MainStarted());
}

TEST_F(UpdateDialogTest, TheRunAfterSelfReplacementNeedsTheKeptFileList) {
  // UP_TEMP holds Version.xml but no FileList.xml. The restart run reads only kept files, so it
  // fails at the third row without contacting the server.
  WriteFile(app_ / "UP_TEMP" / "Version.xml", "<info><version>1.0.1</version></info>");
  auto dlg = Dialog("restart=true;action=update");
  dlg->Open();
  // Run is called directly instead of through the button.
  dlg->Run();
  EXPECT_EQ(dlg->result(), QDialog::Rejected);
  EXPECT_EQ(Steps(*dlg), (std::vector<int>{2, 2, 3, 0}));
  ASSERT_EQ(desktop_.Boxes().size(), 1u);
  EXPECT_EQ(desktop_.Boxes()[0].text, std::string("获取更新信息失败。") + kTips);
  EXPECT_TRUE(server_.Requests().empty());
}

// The window-less check tries six times, pausing after each failure, then answers with nothing.
TEST_F(UpdateDialogTest, CheckModeGivesUpAfterSixAttempts) {
  // Every check attempt fails with status 500, so all retries are used up.
  server_.SetFault("/Version.xml", Fault::Status(500));
  std::vector<int> pauses;
  upd::ui::CMendwellApp app(app_, "Upgrade");
  // The pause is replaced so that the six 2000 ms pauses (12 s in all) are recorded instead of
  // slept.
  app.SetCheckPause([&](int ms) { pauses.push_back(ms); });
  // The check mode opens no dialog (false). The caller gets a single notification with wParam 0
  // and lParam 0.
  EXPECT_FALSE(app.InitInstance("action=check;hwnd=" + std::to_string(caller_.Handle())));
  EXPECT_EQ(server_.CountRequests("/Version.xml"), 6);
  EXPECT_EQ(pauses, std::vector<int>(6, 2000));
  ASSERT_EQ(caller_.Notifications().size(), 1u);
  EXPECT_EQ(caller_.Notifications()[0].wParam, 0);
  EXPECT_EQ(caller_.Notifications()[0].lParam, 0);
  EXPECT_TRUE(desktop_.Boxes().empty());

  // Without Upgrade.xml the answer is the same.
  fs::remove(app_ / "Upgrade.xml");
  pauses.clear();
  EXPECT_FALSE(app.InitInstance("action=check;hwnd=" + std::to_string(caller_.Handle())));
  EXPECT_EQ(pauses.size(), 6u);
  EXPECT_EQ(caller_.Notifications().size(), 2u);
}

}  // namespace
