// Tollvane: the main program.
#include <QApplication>

#include <string>
#include <vector>

#include "Entry.h"
#include "Translations.h"

int main(int argc, char** argv) {
  shell::AvoidSessionBusLaunch();
  QApplication app(argc, argv);
  // The toolkit's own dialogs (file choice, standard buttons) speak the program's language.
  ui::InstallToolkitTranslations();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  shell::InstallAutoAnswerFromEnvironment();
  shell::InstallTerminationSignals(app);
  return shell::WinMain(app, args);
}
