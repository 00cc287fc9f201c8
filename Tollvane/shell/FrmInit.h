#pragma once
// The modal start-up dialog "启动": the update check, then the INI files into the application
// context and the automatic login, with a progress bar. It closes with mrOk only when the settings
// were loaded; any other result ends the program.
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <future>
#include <memory>
#include <string>

#include "BaseForm.h"
#include "Ini.h"
#include "UpdateCheck.h"
#include "WinMsg.h"

struct AppContext;

class TfrmInit : public TfrmBaseForm {
  Q_OBJECT

 public:
  // Throws ui::EPictureError when a base picture is missing (the dialog is not created).
  // `programIni`: the program INI as the start-up read it (null: LoadSettingsAndLogin reads it).
  TfrmInit(QWidget* owner, AppContext& ctx, std::shared_ptr<const plat::IniSnapshot> programIni = nullptr);
  ~TfrmInit() override;

  QLabel* lbl = nullptr;
  QProgressBar* pb = nullptr;
  QTimer* tmr = nullptr;
  QTimer* tmrUpgrade = nullptr;
  QTimer* tmrControl = nullptr;

  bool m_loadOk = false;
  // The update check's HTTP client, released in FormClose.
  std::unique_ptr<shell::UpdateHttpClient> m_webClient;
  // The update check's reading of the server files, begun when the dialog is shown (declared after
  // the client it uses, so it ends first).
  std::future<shell::UpdateFiles> m_updateFiles;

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
  // Records the version and starts Upgrade with this dialog's handle, then closes the dialog.
  // False (nothing started, the dialog stays) when the version cannot be recorded or Upgrade
  // cannot be started.
  bool StartUpdater();

  void done(int result) override;

 private:
  std::shared_ptr<const plat::IniSnapshot> m_programIni;
  // The update check of the start-up; true when it handed over to the updater.
  bool CheckForUpdate();
  bool UpdaterInstalled() const;
  // Begins reading the update server's files on a worker thread when the check will want them.
  void StartUpdateFetch();
  // The files read by StartUpdateFetch; the dialog keeps painting while they are on their way.
  shell::UpdateFiles TakeUpdateFiles();
  void SetProgress(int position, const std::string& text);
  void SetBar(int position);

  AppContext& m_ctx;
  plat::MessageWindow m_window;
  bool m_closed = false;
};
