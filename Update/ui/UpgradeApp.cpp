#include "UpgradeApp.h"

#include <QDesktopServices>
#include <QEventLoop>
#include <QUrl>

#include <chrono>
#include <csignal>
#include <thread>

#include "InstallJournal.h"
#include "Translations.h"
#include "UpdateShell.h"
#include "MendwellDlg.h"
#include "UpdateFiles.h"
#include "UpdateRun.h"
#include "UpdateShell.h"
#include "UpgradeCommandLine.h"
#include "UiService.h"
#include "UpgradeNotify.h"

namespace upd::ui {

CMendwellApp::CMendwellApp(std::filesystem::path appDir, std::string ownName)
    : m_appDir(std::move(appDir)), m_ownName(std::move(ownName)) {
  m_sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

bool CMendwellApp::InitInstance(const std::string& commandLine) {
  // A run that was killed while installing is finished or undone before anything else looks at
  // the installation.
  const std::string recoveredFrom = RecoverInterruptedUpdate(m_appDir, m_ownName);
  UpgradeSettings settings = ParseUpgradeCommandLine(commandLine);
  settings.recoveredFrom = recoveredFrom;
  if (settings.checkOnly) {
    CUpdateEngine engine(m_appDir, m_ownName);
    const std::string version = PollServerVersion(engine, m_sleep);
    if (settings.hwnd != 0) SendUpgradeNotify(settings.hwnd, kNotifyChecked, version);
    return false;
  }
  CMendwellDlg dlg(settings, m_appDir, m_ownName);
  QEventLoop loop;
  QObject::connect(&dlg, &QDialog::finished, &loop, &QEventLoop::quit);
  dlg.Open();
  loop.exec();
  return false;
}

void InstallDesktopOpenHandler() {
  SetOpenHandler([](const std::string& target) {
    const QString text = QString::fromStdString(target);
    const QUrl url = text.contains("://") ? QUrl(text) : QUrl::fromLocalFile(text);
    return QDesktopServices::openUrl(url);
  });
}

void PrepareProcess() {
  // A write beyond the file-size limit then fails like a full disk instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  plat::UiService::AnswerFromEnvironment();
  // The boxes' buttons and the toolkit's other texts in the language of the updater's own words.
  if (!plat::InstallToolkitTranslations())
    UpdateLog("未找到界面库中文翻译(qtbase_zh_CN)：" + plat::ToolkitTranslationsFolder());
}

std::string JoinArguments(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace upd::ui
