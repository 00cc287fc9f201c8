#include "UpgradeApp.h"

#include <QDesktopServices>
#include <QEventLoop>
#include <QUrl>

#include <chrono>
#include <thread>

#include "MendwellDlg.h"
#include "UpdateRun.h"
#include "UpdateShell.h"
#include "UpgradeCommandLine.h"
#include "UpgradeNotify.h"

namespace upd::ui {

CMendwellApp::CMendwellApp(std::filesystem::path appDir, std::string ownName)
    : m_appDir(std::move(appDir)), m_ownName(std::move(ownName)) {
  m_sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

bool CMendwellApp::InitInstance(const std::string& commandLine) {
  const UpgradeSettings settings = ParseUpgradeCommandLine(commandLine);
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

std::string JoinArguments(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace upd::ui
