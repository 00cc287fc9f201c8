#pragma once
// The main window of the program and, through the AppContext it owns, the application context that
// every part of the program reads and writes. One instance, `frmMain`, made by the entry point.
//
// Construction fixes the program folder (also the current folder), the library folders and the
// skins. FormCreate (run by the entry point right after construction, AfterConstruction) makes the
// program single-instance, reads the configuration, loads the certificate library and takes the
// taxpayer and key numbers, checks the updater files, loads the network library when configured and
// runs the start-up dialog. FormShow puts the disk kind and key number into the caption, writes the
// first heart-beat and arms Timer1, whose handler runs the start-up steps.
//
// Once logged in with a ready disk, StartAutoInvoice opens the ERP service, starts the companion
// programs and their watchdog and the MQTT push client; the worker forms (TfrmZDKP, TfrmUpLoad) do
// the invoicing and upload work. Closing the window lets every worker end before the disk manager
// and the libraries are freed.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AppContext.h"
#include "ErpService.h"
#include "BaseForm.h"
#include "MyButton.h"
#include "NamedMutex.h"
#include "Watchdog.h"
#include "WinMsg.h"
#include "WorkerThreads.h"

class QCloseEvent;
class QGroupBox;
class QPainter;
class TfrmUpLoad;
class TTaxServerBox;
class TTitlePage;
struct ZDKPHooks;

class TfrmMain : public TfrmBaseForm {
  Q_OBJECT

 public:
  // `args`: the command-line arguments after the program name. `programFolder`: the program
  // folder (empty: the folder of the running executable; tests give a copy of the installation).
  explicit TfrmMain(QWidget* owner, std::vector<std::string> args = {},
                    const std::filesystem::path& programFolder = {});
  ~TfrmMain() override;

  // The application context the window owns.
  AppContext& Context() { return m_ctx; }
  const AppContext& Context() const { return m_ctx; }

  // ---- start-up ----
  void FormCreate() override;
  void FormShow() override;
  void Timer1Timer();
  void StartupSteps();
  void tmStartTimer();
  void CreateWorkerForms();
  int LoadVarnock();
  void FreeVarnock();
  int LoadWistrel();
  void FreeWistrel();

  // ---- configuration ----
  void LoadConfig();
  int OpenDatabase();
  bool CheckUpgradeFiles();

  // ---- trace and run log (any thread) ----
  void SendDebugTrace(int code, const std::string& text, bool enabled);
  void WriteLogIf(const std::string& text, bool enabled);
  // Both read the log switch of the global main window, whichever object they are called on.
  void WriteRunLog(const std::string& text);
  void WriteMqLog(const std::string& text);

  // Plain tag search: the text between the first "<tag>" and the first "</tag>".
  static std::string GetTagValue(const std::string& text, const std::string& tag);

  // ---- window ----
  void SetWindowCaption(const std::string& caption);
  std::string WindowCaption() const { return m_caption; }
  plat::HWND Handle() const { return m_window.Handle(); }
  // The window's messages from other programs and threads.
  intptr_t WndProc(const plat::WinMessage& message);
  // Another start of the program asked this one to come to the front.
  void BringToFrontRequested();

  void SetButtonSkin(TMyButton& button, int style);
  void SetLoginButtonSkin(TMyButton& button);
  void SetNamedButtonSkin(TMyButton& button, const std::string& name);
  void LoadTopSkin();
  void LayoutPageButtons();
  static void PlaceRightOf(QWidget* reference, QWidget* control, int gap);
  void ShowPrompt(QWidget* parent, const std::string& message, int kind);

  // ---- steps built with later parts (seams) ----
  void LocatePellmareSoftware();
  int ReadPellmareConfig();
  int WritePellmareConfig();
  void LoadTaxServerSettings();
  void CheckSKPSettings(bool force, bool keepOpen);
  int InitSKP(const std::string& skpkl, const std::string& keypwd);
  // 0 entered; -1 refused (tax-control disk not initialised, nothing changed); -2 the ERP port
  // could not be opened (reported; nothing started).
  int StartAutoInvoice();
  void btnStartServiceClick();
  void btnStopServiceClick();
  void tmHeadMainTimer();
  void tmheartTimer();
  void tmRefreshTimer();

  // ---- the fill page and the title road (MainPages.cpp) ----
  // Lists a waiting title on the fill page (any thread; the row is added on the window's thread).
  void AddPendingTitle(const std::string& name, const std::string& remark, const std::string& record, bool save);
  // "查看详细" of the pending list: the details of the selected row.
  void mmiLookClick();
  // The steps the automatic-invoicing form runs for this window (message 1134's waiting titles).
  ZDKPHooks WorkerFormHooks();
  TTitlePage* TitlePage() const { return m_titlePage; }
  // Reports a usage event on a thread the program waits for before the context goes.
  void SendUsageEvent(const std::string& code);

  // ---- links and menus (MainMenus.cpp) ----
  void btnsetClick();
  void btnqueryClick();
  void lblQueryClick();
  void btnZdkp_OKClick();
  void N23Click();
  void N24Click();
  void lblGGClick();
  void N36Click();
  void N20Click();
  void N22Click();
  void N4Click();
  void MenuItem1Click();
  void ToolButton1Click();
  void ToolButton5Click();
  void ToolButton6Click();
  // Draws one item of the settings menu (owner-drawn): black on white, selected white on 7979520,
  // the caption at left + 30, top + 1.
  void UserPopupDrawItem(QPainter& canvas, const QRect& rect, const QString& caption, bool selected);

  // ---- tray (MainTray.cpp) ----
  void N14Click();
  void N15Click();
  void N6Click();
  void N25Click();
  void N7Click();
  void pdfItemClick();
  void N3Click();
  void tmcheckKPSoftTimer();
  void N8Click();
  void TrayIcon1DblClick();

  // ---- closing ----
  void FormCloseQuery(bool& canClose);
  void FormClose();

  // ---- services and workers ----
  ErpService& Erp() { return *m_erp; }
  TfrmUpLoad* frmUpLoad = nullptr;
  // How the watchdog and the close find, kill and start the companions (tests replace it).
  void SetCompanionOps(shell::CompanionOps ops) { m_companions = std::move(ops); }
  // Lets every worker thread end (worker forms, MQTT, disk checks, ERP connections); safe to call
  // more than once and from any thread (a second caller waits until the first is done). The
  // database's keeper and the rows' rebuild end first: they write the database and read the
  // ledger's index.
  void ShutdownWorkers();
  // Called once a close of the window is accepted, before its teardown: the program's entry begins
  // its bounded way out there.
  void SetOnCloseAccepted(std::function<void()> hook) { m_onCloseAccepted = std::move(hook); }

  // ---- controls ----
  QLabel* lbluser = nullptr;
  QLabel* lblNSRMC = nullptr;
  QLabel* lblName = nullptr;
  QLabel* lblKeyNo = nullptr;
  QLabel* lblKeyNo2 = nullptr;
  QLabel* lblzdkptips = nullptr;
  QLabel* lblDbState = nullptr;  // why issuing waits for the local database, in red (hidden when it does not)
  // The requests that wait for the merchant to check them, and the merchant's lines refused, in red:
  // the whole text, wrapped, in a box that scrolls (hidden when there is nothing to show).
  QLabel* lblHeld = nullptr;
  QScrollArea* scrHeld = nullptr;
  void ShowHeld(const QString& text);
  static constexpr int kHeldHeight = 88;
  QLabel* lblZDBH = nullptr;
  QWidget* pnl_zdkp_main = nullptr;
  QWidget* pnl_zdkp_tip = nullptr;
  QWidget* pnl_zdkp_bottom = nullptr;
  QWidget* pnlbackground = nullptr;
  QWidget* pnl_fill_tab1 = nullptr;
  QWidget* pnl_fill_tab2 = nullptr;
  QWidget* pnl_zdkp = nullptr;
  QWidget* pnl_fill = nullptr;
  QWidget* pnl_pkzp = nullptr;
  QWidget* pnl_pkdp = nullptr;
  QWidget* pnl_plkzp = nullptr;
  QWidget* pnl_plkdp = nullptr;
  QWidget* pnl_more = nullptr;
  QWidget* pnl_setting = nullptr;
  QWidget* pnlReg = nullptr;
  QLabel* lblRegTitle = nullptr;
  QWidget* panService = nullptr;
  QLabel* lblServiceMsg = nullptr;
  TImage* imgbtngroup = nullptr;
  QLineEdit* edtSearch = nullptr;
  QGroupBox* grpServer = nullptr;  // "服务器信息"
  QLineEdit* edtSJIP = nullptr;
  QLineEdit* edtSJPort = nullptr;
  QLineEdit* edtCBDZ = nullptr;

  TMyButton* btnset = nullptr;
  TMyButton* btnLite = nullptr;
  TMyButton* btnTab1 = nullptr;
  TMyButton* btnTab2 = nullptr;
  TMyButton* btn_fill = nullptr;
  TMyButton* btnKPY = nullptr;
  TMyButton* btnUser = nullptr;
  TMyButton* btnSave = nullptr;
  TMyButton* btnCancel = nullptr;
  TMyButton* btnquery = nullptr;
  TMyButton* btnConv = nullptr;
  TMyButton* btnUser2 = nullptr;
  TMyButton* btnWXUser = nullptr;
  TMyButton* btnXC = nullptr;
  TMyButton* btnSearch = nullptr;
  TMyButton* btnZdkp_OK = nullptr;
  TMyButton* btnUploadSJ = nullptr;
  TMyButton* btnReg = nullptr;
  TMyButton* btnStartService = nullptr;
  TMyButton* btnStopService = nullptr;
  TMyButton* btn_zdkp = nullptr;
  TMyButton* btn_pkzp = nullptr;
  TMyButton* btn_pkdp = nullptr;
  TMyButton* btn_plkzp = nullptr;
  TMyButton* btn_plkdp = nullptr;
  TMyButton* btn_more = nullptr;
  TMyButton* btn_setting = nullptr;
  TMyButton* m_curTab = nullptr;

  QMenu* PopupMenu1 = nullptr;  // tray
  QAction* N14 = nullptr;       // 启动服务 (hidden)
  QAction* N15 = nullptr;       // 停止服务 (hidden)
  QAction* N8 = nullptr;        // 显示主界面
  QAction* N7 = nullptr;        // 退出
  QMenu* pmHome = nullptr;      // settings menu
  QAction* pdfItem = nullptr;   // PDF上传设置
  QAction* N21 = nullptr;       // 退出登录
  QAction* N23 = nullptr;       // 注册账号
  QAction* N24 = nullptr;       // 常见问题
  QAction* N2 = nullptr;        // 抬头填充 (main menu, hidden)
  QAction* N4 = nullptr;        // 身份证填充
  QMenu* pmSFZ = nullptr;       // popup of ToolButton6
  QAction* MenuItem1 = nullptr; // 身份证填充
  QMenu* pmHelp = nullptr;      // popup of ToolButton5
  QAction* N20 = nullptr;       // 关于
  QAction* N36 = nullptr;       // the scanner shop from the menu (origin "1")
  QWidget* Panel2 = nullptr;    // the hidden tool bar
  TMyButton* ToolButton1 = nullptr;  // cashier-binding QR window
  TMyButton* ToolButton5 = nullptr;  // 帮助
  TMyButton* ToolButton6 = nullptr;  // 抬头填充
  QLabel* lblQuery = nullptr;   // 前往查询 (hidden)
  QLabel* lblGG = nullptr;      // the scanner offer (hidden)
  TImage* imgZdkp = nullptr;    // the automatic-invoicing page's picture
  QMenu* MainMenu1 = nullptr;   // the main menu (no visible item)
  QAction* NPLKP = nullptr;     // 批量开票
  QMenu* pmList = nullptr;      // popup of the pending-title list
  QAction* mmiLook = nullptr;   // 查看详细
  QSystemTrayIcon* TrayIcon1 = nullptr;

  QTimer* Timer1 = nullptr;         // 100 ms, one shot: the start-up steps
  QTimer* tmStart = nullptr;        // 150 ms, one shot: the service start
  QTimer* tmRefresh = nullptr;      // the 12-hour silent re-login
  QTimer* tmheart = nullptr;        // 20 s companion watchdog
  QTimer* tmHeadMain = nullptr;     // 20 s heart-beat
  QTimer* tmcheckKPSoft = nullptr;  // 50 s golden-tax-disk program check

 protected:
  void FormPaint(QPainter& canvas) override;
  void FormResize() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  // The parts of the window, each built in a file of its own.
  void BuildPageGroup();  // MainPages.cpp
  void BuildMenus();      // MainMenus.cpp
  void BuildTray();       // MainTray.cpp
  void ApplySkins();
  void PlaceCaptionButtons();
  // A start-up failure: the message, the main window not shown, the program ending.
  void StopStartup(const std::string& message, bool keepAsStartError);
  void ReadCertificate();
  bool ReadCertificateReply(std::string& reply);
  void WriteFirstHeartBeat();
  void SetDiskCaption();
  // Runs a handler and shows what it throws instead of letting it leave the event loop.
  template <class F>
  void Guard(F&& handler) {
    try {
      handler();
    } catch (const std::exception& e) {
      ShowHandlerException(&e);
    } catch (...) {
      ShowHandlerException(nullptr);
    }
  }
  static void ShowHandlerException(const std::exception* e);

  ErpDispatchHooks DispatchHooks();
  // The service panel's stopped look: btnStartService shown, btnStopService hidden, the label.
  void ShowServiceStopped();
  // InitMQTT and StartMQTT for the key number and the broker address.
  void StartPushClient();

  AppContext m_ctx;
  // The program INI as the start-up reads it: read once, handed to each step before the window.
  std::shared_ptr<plat::IniSnapshot> m_programIni;
  std::unique_ptr<ErpService> m_erp;
  std::unique_ptr<TTaxServerBox> m_taxServerBox;
  shell::CompanionOps m_companions;
  shell::CompanionBeats m_companionBeats;  // the watchdog's view of their heart-beats (GUI thread)
  WorkerThreads m_workers;  // the result-file upload while no worker form exists
  std::mutex m_workersDownMutex;
  bool m_workersDown = false;
  std::vector<std::string> m_args;
  std::unique_ptr<plat::NamedMutex> m_mutex;
  plat::MessageWindow m_window;
  bool m_closing = false;
  std::function<void()> m_onCloseAccepted;
  bool m_pushStopped = false;  // the service stop ended a running push client
  TTitlePage* m_titlePage = nullptr;
  // Last member: before the context goes, the usage events have ended and the fill requests no
  // longer reach the component through this window's settings.
  struct TitleRoadGuard {
    ~TitleRoadGuard();
  } m_titleRoadGuard;
};

// The main window (null before the entry point made it and after it is gone).
extern TfrmMain* frmMain;
