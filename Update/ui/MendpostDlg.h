#pragma once
// The self-replacer's small window "正在进行更新程序自升级...": a moment after it is first shown it
// puts the new updater from UP_TEMP in place, then closes with OK, or with Cancel after a message.
#include <QDialog>
#include <QTimer>

#include <filesystem>
#include <string>

namespace upd::ui {

class CMendpostDlg : public QDialog {
  Q_OBJECT
 public:
  CMendpostDlg(std::filesystem::path ownFolder, std::string programName, std::string tempFolderName,
               int delayMs = 3000, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnTimer();

  std::filesystem::path m_ownFolder;
  std::string m_programName;
  std::string m_tempName;
  int m_delayMs;
  bool m_firstShow = true;
  QTimer m_timer;  // timer 1
};

// The program Mendpost for this command line: checks it, replaces the updater and starts it again
// with "restart=true;" in front of the line. Needs a QApplication.
class CMendpostApp {
 public:
  explicit CMendpostApp(std::filesystem::path ownFolder = {}, int delayMs = 3000);
  bool InitInstance(const std::string& commandLine);

 private:
  std::filesystem::path m_ownFolder;
  int m_delayMs;
};

}  // namespace upd::ui
