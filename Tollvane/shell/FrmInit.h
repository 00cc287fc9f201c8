#pragma once
// The modal start-up dialog "启动": the update check, then the INI files into the application
// context and the automatic login, with a progress bar. It closes with mrOk only when the settings
// were loaded; any other result ends the program.
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <string>

#include "BaseForm.h"
#include "WinMsg.h"

struct AppContext;

class TfrmInit : public TfrmBaseForm {
  Q_OBJECT

 public:
  // Throws ui::EPictureError when a base picture is missing (the dialog is not created).
  TfrmInit(QWidget* owner, AppContext& ctx);
  ~TfrmInit() override;

  QLabel* lbl = nullptr;
  QProgressBar* pb = nullptr;
  QTimer* tmr = nullptr;
  QTimer* tmrUpgrade = nullptr;
  QTimer* tmrControl = nullptr;

  bool m_loadOk = false;

  // The dialog's window, which the updater answers.
  plat::HWND Handle() const { return m_window.Handle(); }

  void FormCreate() override;
  void FormShow() override;
  void FormClose();
  void tmrTimer();
  void tmrUpgradeTimer();
  void tmrControlTimer();
  intptr_t WndProc(const plat::WinMessage& message);
  // Called by the update check when the start-up goes on.
  void ContinueStartup();
  int LoadSettingsAndLogin();

  void done(int result) override;

 private:
  // The update check of the start-up; true when it handed over to the updater.
  bool CheckForUpdate();
  void SetProgress(int position, const std::string& text);

  AppContext& m_ctx;
  plat::MessageWindow m_window;
};
