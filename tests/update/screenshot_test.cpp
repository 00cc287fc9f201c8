// Pictures of the update dialog and the progress window, for a look by eye
// (<build>/screenshots/update_dialog.png, update_progress.png, mendpost.png).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "MendpostDlg.h"
#include "MendwellDlg.h"
#include "ProgressDlg.h"
#include "UpdateUiSupport.h"
#include "UpgradeApp.h"

namespace {

using namespace updtest;

// The fixture adds an output folder for pictures and a short pause before each grab.
class UpdaterScreenshots : public TempFolderTest {
 protected:
  // Creates <build>/screenshots on each call if needed, so any test can save there without setup.
  fs::path Dir() {
    fs::path dir = fs::path(TV_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    return dir;
  }
  // The predicate never becomes true, so WaitFor always runs to its limit of 200 before returning.
  static void Settle() { WaitFor([] { return false; }, 200); }
};

TEST_F(UpdaterScreenshots, UpdateDialogAndProgressWindow) {
  upd::ui::CMendwellDlg dlg(upd::ParseUpgradeCommandLine("action=update"), app_, "Upgrade");
  dlg.Open();
  dlg.SetCaption("升级 1.0.0 到 1.0.1");
  // Steps 0, 1 and 2 are set to done, failed and running, so one picture shows all three states.
  dlg.SetStep(0, upd::kStepDone);
  dlg.SetStep(1, upd::kStepFailed);
  dlg.SetStep(2, upd::kStepRunning);
  Settle();
  const QPixmap shot = dlg.grab();
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(QString::fromStdString((Dir() / "update_dialog.png").string())));

  // The progress window comes from the dialog through Progress(); the test shows it, sets its
  // label and position, grabs it and hides it again.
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

// A loopback port that nothing listens on: bound, then closed.
int ClosedLoopbackPort() {
  // sin_port stays 0 from the zero initialisation, so bind picks a free port, which getsockname
  // reads back; after close nothing listens there. A failed bind or getsockname leaves the result
  // 0, which the caller rejects.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// With the update server down, the box the merchant meets is the toolkit's own, drawn with the
// translations the updater installs at its start: its words and its button are Chinese
// (<build>/screenshots/update_failure_box.png).
TEST_F(UpdaterScreenshots, FailureBoxWithTheServerDownSpeaksChinese) {
  // Installs the translations the updater uses, so the toolkit's own box is drawn with Chinese
  // words and buttons.
  upd::ui::PrepareProcess();  // what Upgrade and Mendpost do first
  const int port = ClosedLoopbackPort();
  ASSERT_GT(port, 0);
  WriteFile(app_ / "Upgrade.xml", UpgradeXml("http://127.0.0.1:" + std::to_string(port) + "/", "1.0.0", "Main.exe"));
  upd::ui::CMendwellDlg dlg(upd::ParseUpgradeCommandLine("action=update"), app_, "Upgrade");
  dlg.Runner().SetWaitTimes(1, 1);

  std::string text;
  QStringList buttons;
  QTimer poll;
  // The box is modal and blocks inside the click below, so this timer finds it from within that
  // modal loop, keeps its text and button labels, saves a picture and clicks the first button to
  // close it.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    poll.stop();
    text = box->text().toStdString();
    for (QAbstractButton* b : box->buttons()) buttons << b->text();
    box->grab().save(QString::fromStdString((Dir() / "update_failure_box.png").string()));
    box->buttons().front()->click();
  });
  poll.start(50);
  dlg.Open();
  dlg.UpgradeButton()->click();
  // Stopped again here as well, in case no box ever appeared and the timer is still running.
  poll.stop();

  EXPECT_NE(text.find("无法连接更新服务器"), std::string::npos) << text;
  // Any ASCII letter in the text means the box shows wording that is not the program's Chinese
  // message, such as the network library's own error text.
  for (char c : text) EXPECT_FALSE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << "not the program's words: " << text;
  EXPECT_EQ(buttons, QStringList{QStringLiteral("确定")});
}

}  // namespace
