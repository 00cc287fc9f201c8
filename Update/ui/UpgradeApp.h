#pragma once
// The program Upgrade: reads its command line and runs either the window-less version check or
// the update dialog.
#include <filesystem>
#include <functional>
#include <string>

namespace upd::ui {

class CMendwellApp {
 public:
  // appDir / ownName: the folder to update and the updater's file name (defaults: the running
  // program's). Tests point them at a temporary program folder.
  explicit CMendwellApp(std::filesystem::path appDir = {}, std::string ownName = {});

  // Runs the whole program for this command line (the text after the program name) and returns
  // false, as there is nothing left to do afterwards. Needs a QApplication.
  bool InitInstance(const std::string& commandLine);

  // Pause between the check's attempts (ms); tests shorten it.
  void SetCheckPause(std::function<void(int ms)> sleep) { m_sleep = std::move(sleep); }

 private:
  std::filesystem::path m_appDir;
  std::string m_ownName;
  std::function<void(int ms)> m_sleep;
};

// The desktop's handler for web addresses and documents (installed by the programs).
void InstallDesktopOpenHandler();

// What both programs set up first: file-size limits fail writes instead of killing the program,
// and boxes are answered from the environment when it says so (UiService::AnswerFromEnvironment).
void PrepareProcess();

// The program's command line as one text: its arguments joined by blanks.
std::string JoinArguments(int argc, char** argv);

}  // namespace upd::ui
