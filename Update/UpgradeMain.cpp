// Upgrade: brings the installation in its own folder up to date from the update server.
#include <QApplication>

#include "UpgradeApp.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  upd::ui::PrepareProcess();
  upd::ui::InstallDesktopOpenHandler();
  upd::ui::CMendwellApp theApp;
  theApp.InitInstance(upd::ui::JoinArguments(argc, argv));
  return 0;
}
