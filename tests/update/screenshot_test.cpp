// Pictures of the update dialog and the progress window, for a look by eye
// (<build>/screenshots/update_dialog.png, update_progress.png, mendpost.png).
#include <gtest/gtest.h>

#include <QPixmap>

#include "MendpostDlg.h"
#include "MendwellDlg.h"
#include "ProgressDlg.h"
#include "UpdateUiSupport.h"

namespace {

using namespace updtest;

class UpdaterScreenshots : public TempFolderTest {
 protected:
  fs::path Dir() {
    fs::path dir = fs::path(TV_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    return dir;
  }
  static void Settle() { WaitFor([] { return false; }, 200); }
};

TEST_F(UpdaterScreenshots, UpdateDialogAndProgressWindow) {
  upd::ui::CMendwellDlg dlg(upd::ParseUpgradeCommandLine("action=update"), app_, "Upgrade");
  dlg.Open();
  dlg.SetCaption("升级 1.0.0 到 1.0.1");
  dlg.SetStep(0, upd::kStepDone);
  dlg.SetStep(1, upd::kStepFailed);
  dlg.SetStep(2, upd::kStepRunning);
  Settle();
  const QPixmap shot = dlg.grab();
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(QString::fromStdString((Dir() / "update_dialog.png").string())));

  upd::ui::CProgressDlg* progress = dlg.Progress();
  progress->ShowProgress();
  progress->SetLabel("[Tollvane.exe] (2 of 5)");
  progress->SetPos(40);
  Settle();
  EXPECT_TRUE(progress->grab().save(QString::fromStdString((Dir() / "update_progress.png").string())));
  progress->HideProgress();

  upd::ui::CMendpostDlg mendpost(app_, "Upgrade.exe", "UP_TEMP", 600000);
  mendpost.show();
  Settle();
  EXPECT_TRUE(mendpost.grab().save(QString::fromStdString((Dir() / "mendpost.png").string())));
}

}  // namespace
