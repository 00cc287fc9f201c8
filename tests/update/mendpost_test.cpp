// The self-replacer: its checks before it replaces the updater, and the restart it hands over to.
#include <gtest/gtest.h>

#include "InstallJournal.h"
#include "MendpostDlg.h"
#include "UpdateServer.h"
#include "UpdateUiSupport.h"

namespace {

using namespace updtest;
using upd::ui::CMendpostApp;

// Each test starts with an installed updater at app_/Upgrade with mode owner all plus group read
// and execute, so the success test can see which mode the replaced file ends with.
class MendpostTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    WriteFile(app_ / "Upgrade", "old updater");
    fs::permissions(app_ / "Upgrade", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  // Puts a new updater into UP_TEMP, listed with `listedMd` (its real MD5 when empty).
  void Stage(const std::string& content, std::string listedMd = "") {
    // Without a digest the listing carries the content's real MD5, so the staged updater passes
    // the check unless a test lists other bytes.
    if (listedMd.empty()) listedMd = sim::UpdateServer::Md5(content);
    WriteFile(app_ / "UP_TEMP" / "Upgrade", content);
    // The staged copy gets only owner_all, a mode different from the installed file's, so the mode
    // after replacement shows which of the two was kept.
    fs::permissions(app_ / "UP_TEMP" / "Upgrade", fs::perms::owner_all);
    WriteFile(app_ / "UP_TEMP" / "FileList.xml",
              "<list><file name=\"Upgrade.exe\" md=\"" + listedMd + "\" path=\"\"/></list>");
  }

  // Message boxes shown during a test are read back through desktop_.Boxes(), each with its text.
  Desktop desktop_;
};

// A command line of only spaces and tabs counts as empty: one error box, and the installed updater
// keeps its bytes.
TEST_F(MendpostTest, AnEmptyCommandLineIsRefused) {
  CMendpostApp app(app_, 10);
  EXPECT_FALSE(app.InitInstance("  \t "));
  ASSERT_EQ(desktop_.Boxes().size(), 1u);
  EXPECT_EQ(desktop_.Boxes()[0].text, "错误的程序参数!");
  EXPECT_EQ(ReadFile(app_ / "Upgrade"), "old updater");
}

TEST_F(MendpostTest, RefusesAMissingUncheckedOrUncopyableUpdater) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  // Each case must end in exactly one box whose text begins with the case's message; the copy
  // failure appends an error code, so only the start is compared.
  const Case cases[] = {
      {"missing", [] {}, "未找到更新程序的源文件,自升级失败"},
      {"not listed",
       [this] {
         Stage("new updater");
         WriteFile(app_ / "UP_TEMP" / "FileList.xml", "<list/>");
       },
       "更新程序校验失败,自升级失败"},
      {"changed after the check", [this] { Stage("new updater", sim::UpdateServer::Md5("other bytes")); },
       "更新程序校验失败,自升级失败"},
      {"cannot be copied",
       [this] {
         Stage("new updater");
         // A non-empty folder under the installed updater's name makes copying over it fail.
         fs::remove(app_ / "Upgrade");
         WriteFile(app_ / "Upgrade" / "blocker", "a folder stands in the way");
       },
       "更新程序自升级失败,错误代码："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The program folder is rebuilt and the recorded boxes cleared, so no case sees another's
    // staging or messages.
    fs::remove_all(app_);
    WriteFile(app_ / "Upgrade", "old updater");
    plat::UiService::ClearRecorded();
    c.arrange();
    CMendpostApp app(app_, 10);
    EXPECT_FALSE(app.InitInstance("action=update;hwnd=1234"));
    ASSERT_EQ(desktop_.Boxes().size(), 1u);
    EXPECT_EQ(desktop_.Boxes()[0].text.rfind(c.message, 0), 0u) << desktop_.Boxes()[0].text;
    // No args file means no updater was started again.
    EXPECT_FALSE(fs::exists(app_ / "args"));
  }
  // The last case's blocking folder is still there after its failure.
  EXPECT_TRUE(fs::is_directory(app_ / "Upgrade"));
}

TEST_F(MendpostTest, ReplacesTheUpdaterAndStartsItWithTheRestartFlag) {
  // The staged updater is a shell script that writes its arguments to app_/args, which shows the
  // command line it was restarted with.
  const std::string fresh = "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\n";
  Stage(fresh);
  CMendpostApp app(app_, 10);
  // InitInstance returns false here too, with no box shown; the spaces around the command line are
  // dropped before it is passed on.
  EXPECT_FALSE(app.InitInstance(" action=update;hwnd=1234 "));
  EXPECT_TRUE(desktop_.Boxes().empty());
  EXPECT_EQ(ReadFile(app_ / "Upgrade"), fresh);
  // The replaced updater keeps the installed file's mode.
  EXPECT_EQ(fs::status(app_ / "Upgrade").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The restarted updater runs on its own, so the test waits until the script has written a
  // non-empty args file.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(app_ / "args") && !ReadFile(app_ / "args").empty(); }));
  // "restart=true;" is put in front of the trimmed original command line.
  EXPECT_EQ(ReadFile(app_ / "args"), "restart=true;action=update;hwnd=1234\n");
  // StagedPath names an intermediate copy beside the installed file, which must be gone once the
  // replacement is done.
  EXPECT_FALSE(fs::exists(upd::StagedPath(app_ / "Upgrade")));
  EXPECT_TRUE(fs::exists(app_ / "UP_TEMP" / "Upgrade"));  // the restarted updater empties UP_TEMP
}

}  // namespace
