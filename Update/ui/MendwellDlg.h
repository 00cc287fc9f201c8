#pragma once
// The update dialog "在线升级": four step rows, the buttons "升级" and "取消", and the run.
#include <QDialog>
#include <QTimer>

#include <array>
#include <memory>

#include "UpdateRun.h"

class QLabel;
class QPushButton;

namespace upd::ui {

class CProgressDlg;

class CMendwellDlg : public QDialog, public IUpdateView {
  Q_OBJECT
 public:
  // appDir / ownName: the folder to update and the updater's own file name (defaults: the running
  // program's).
  explicit CMendwellDlg(const UpgradeSettings& settings, std::filesystem::path appDir = {},
                        std::string ownName = {}, QWidget* parent = nullptr);
  ~CMendwellDlg() override;

  // Shows the dialog unless the run is automatic (which stays hidden until it needs the user).
  void Open();

  // The update run (button "升级" or the timer); closes the dialog at its end.
  void Run();

  // IUpdateView
  void SetStep(int row, int state) override;
  void SetCaption(const std::string& caption) override;
  void RevealWindow() override;
  int ShowBox(const std::string& text, const std::string& caption, BoxKind kind) override;
  void Notify(long long hwnd, int wParam, const std::string& version) override;

  int StepState(int row) const { return m_states.at(static_cast<size_t>(row)); }
  CUpdateEngine& Engine() { return *m_engine; }
  CUpdateRun& Runner() { return *m_run; }
  CProgressDlg* Progress() const { return m_progressDlg; }
  QPushButton* UpgradeButton() const { return m_btnOk; }
  QPushButton* CancelButton() const { return m_btnCancel; }
  QPushButton* SettingsButton() const { return m_btnSettings; }
  QLabel* RowIcon(int row) const { return m_rowIcons.at(static_cast<size_t>(row)); }
  QLabel* RowText(int row) const { return m_rowTexts.at(static_cast<size_t>(row)); }
  bool Hiding() const { return m_hide; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  // A run is never cut off: closing the window or pressing Escape waits for its end.
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void OnUpgradeClicked();
  void OnTimer();
  void OnSettings();

  UpgradeSettings m_settings;
  std::unique_ptr<CUpdateEngine> m_engine;
  std::unique_ptr<CUpdateRun> m_run;
  CProgressDlg* m_progressDlg = nullptr;
  QPushButton* m_btnOk = nullptr;        // 1
  QPushButton* m_btnCancel = nullptr;    // 2
  QPushButton* m_btnSettings = nullptr;  // 1015, never shown
  std::array<QLabel*, 4> m_rowIcons{};
  std::array<QLabel*, 4> m_rowTexts{};
  std::array<int, 4> m_states{};
  QTimer m_timer;  // timer 1
  bool m_hide = true;
  bool m_running = false;
};

}  // namespace upd::ui
