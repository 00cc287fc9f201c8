// Tollvane: the main program.
#include <QApplication>

#include <string>
#include <vector>

#include "Entry.h"

int main(int argc, char** argv) {
  shell::AvoidSessionBusLaunch();
  QApplication app(argc, argv);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  shell::InstallAutoAnswerFromEnvironment();
  shell::InstallTerminationSignals(app);
  return shell::WinMain(app, args);
}
