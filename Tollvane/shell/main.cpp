// Tollvane: the main program.
#include <QAccessible>
#include <QApplication>

#include <cstdlib>
#include <string>
#include <vector>

#include "CurlLibrary.h"
#include "Entry.h"
#include "LogFile.h"
#include "FontSetup.h"
#include "Pictures.h"
#include "Translations.h"

int main(int argc, char** argv) {
  shell::AvoidSessionBusLaunch();
  // The font configuration is read on a thread of its own beside the toolkit's start-up. The one
  // change the toolkit makes to the environment while it starts (it takes DESKTOP_STARTUP_ID out)
  // must not meet that thread's reading of it: with that variable set, the reading waits for the
  // toolkit.
  const bool environmentSettled = std::getenv("DESKTOP_STARTUP_ID") == nullptr;
  if (environmentSettled) ui::ReadFontConfigurationAhead();
  QApplication app(argc, argv);
  ui::ReadFontConfigurationAhead();
  // The update check and the cloud login before the main window need libcurl: it loads on a
  // thread of its own while the main window is built. A load of libraries holds up every other
  // load and every new thread of the process until it is done, so what the window's first steps
  // would load or start is done first: the toolkit's picture readers (the first picture) and its
  // accessibility bridge, which starts a thread for the session bus (the first text shown).
  ui::LoadPictureReaders();
  QAccessible::isActive();
  net::PreloadCurl();
  // The toolkit's own dialogs (file choice, standard buttons) speak the program's language.
  if (!plat::InstallToolkitTranslations())
    WriteLog("未找到界面库中文翻译(qtbase_zh_CN)：" + plat::ToolkitTranslationsFolder());
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  shell::InstallAutoAnswerFromEnvironment();
  shell::InstallTerminationSignals(app);
  const int code = shell::WinMain(app, args);
  // A start-up that stops early ends while those loads may still run beside it: the process is not
  // taken down under them.
  net::Curl();
  ui::FinishFontConfigurationReading();
  return code;
}
