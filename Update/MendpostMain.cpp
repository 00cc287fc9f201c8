// Mendpost: replaces the updater Upgrade with its new version and starts it again.
#include <QApplication>

#include "MendpostDlg.h"
#include "UpgradeApp.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  upd::ui::PrepareProcess();
  upd::ui::CMendpostApp theApp;
  theApp.InitInstance(upd::ui::JoinArguments(argc, argv));
  return 0;
}
