/*
 * The self-replacer program. CMendpostApp finishes any interrupted install, refuses a blank
 * command line, then shows CMendpostDlg and waits in a local event loop until the dialog finishes.
 * The dialog's single-shot timer, started on its first show, calls ReplaceUpdater and closes
 * accepted or rejected. Only an accepted dialog leads to starting the new Upgrade with
 * RestartCommandLine.
 */
#include "MendpostDlg.h"

#include <QEventLoop>
#include <QLabel>
#include <QShowEvent>

#include "InstallJournal.h"
#include "Paths.h"
#include "SelfReplace.h"
#include "UpdateEngine.h"
#include "UiService.h"
#include "UpdateFiles.h"
#include "UpdateShell.h"
#include "UpdaterArt.h"
#include "UpgradeCommandLine.h"

namespace upd::ui {
namespace {

constexpr const char* kCaption = "Mendpost";

void Box(const std::string& text) {
  plat::BoxRequest request;
  request.text = text;
  request.caption = kCaption;
  request.icon = plat::BoxIcon::Warning;
  request.buttons = plat::BoxButtons::Ok;
  plat::UiService::ShowBox(request);
}

}  // namespace

CMendpostDlg::CMendpostDlg(std::filesystem::path ownFolder, std::string programName, std::string tempFolderName,
                           int delayMs, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::FramelessWindowHint),
      m_ownFolder(std::move(ownFolder)),
      m_programName(std::move(programName)),
      m_tempName(std::move(tempFolderName)),
      m_delayMs(delayMs) {
  setObjectName("CMendpostDlg");
  setWindowTitle("Mendpost");
  setWindowIcon(ProgramIcon());
  QFont f = font();
  f.setPointSize(9);
  setFont(f);
  setFixedSize(DialogUnits(0, 0, 175, 23).size());
  auto* text = new QLabel("正在进行更新程序自升级...", this);
  text->setGeometry(DialogUnits(7, 7, 161, 10));
  text->setAlignment(Qt::AlignCenter);
  setStyleSheet("QDialog#CMendpostDlg { border: 1px solid #7a7a7a; }");
  m_timer.setSingleShot(true);
  connect(&m_timer, &QTimer::timeout, this, &CMendpostDlg::OnTimer);
}

void CMendpostDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The timer starts m_delayMs after the first show only. Showing the window again later does not
  // start a second replacement.
  if (m_firstShow) {
    m_firstShow = false;
    m_timer.start(m_delayMs);
  }
}

void CMendpostDlg::OnTimer() {
  m_timer.stop();
  std::string message;
  // On failure the message that ReplaceUpdater filled in is shown, and the rejected result keeps
  // InitInstance from starting Upgrade.
  if (!ReplaceUpdater(m_ownFolder, m_programName, m_tempName, message)) {
    Box(message);
    reject();
    return;
  }
  accept();
}

CMendpostApp::CMendpostApp(std::filesystem::path ownFolder, int delayMs)
    : m_ownFolder(ownFolder.empty() ? AppDir() : std::move(ownFolder)), m_delayMs(delayMs) {}

bool CMendpostApp::InitInstance(const std::string& commandLine) {
  // Recovery runs before the line is checked, so even a start with a bad command line finishes an
  // interrupted install.
  RecoverInterruptedUpdate(m_ownFolder, "Upgrade");
  const std::string line = TrimText(commandLine);
  if (line.empty()) {
    Box("错误的程序参数!");
    return false;
  }
  CMendpostDlg dlg(m_ownFolder, "Upgrade.exe", "UP_TEMP", m_delayMs);
  QEventLoop loop;
  // The loop ends on finished, which both accept and reject emit. This keeps the dialog, a local
  // object, alive until it is done.
  QObject::connect(&dlg, &QDialog::finished, &loop, &QEventLoop::quit);
  dlg.show();
  loop.exec();
  if (dlg.result() == QDialog::Accepted) {
    const std::filesystem::path program = m_ownFolder / plat::MapFileName("Upgrade.exe");
    // A failed start is both logged and shown. InitInstance returns false on every path, whatever
    // the outcome.
    if (ShellStart(program, RestartCommandLine(line), m_ownFolder) < 0) {
      UpdateLog("新的升级程序" + program.string() + "无法启动");
      Box("启动更新程序发生错误,自升级未完成");
    }
  }
  return false;
}

}  // namespace upd::ui
