#include "FrmMain.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "PellmareBridge.h"
#include "Application.h"
#include "Base64.h"
#include "BrMakeDZFPSKP.h"
#include "BaseInfo.h"
#include "ButtonSkin.h"
#include "CloudLogin.h"
#include "Common.h"
#include "CheckKeyThread.h"
#include "Config.h"
#include "ErpDispatch.h"
#include "ErpService.h"
#include "FrmAbout.h"
#include "FrmInit.h"
#include "FrmUpLoad.h"
#include "FrmZDKP.h"
#include "Frmhxset.h"
#include "Frmsetpwd.h"
#include "FrmLogin.h"
#include "Gbk.h"
#include "Ini.h"
#include "InvoiceDatabase.h"
#include "IssueLog.h"
#include "LogFile.h"
#include "MainControls.h"
#include "MqttClient.h"
#include "Paths.h"
#include "Pictures.h"
#include "Process.h"
#include "Publicfunc.h"
#include "DebugTrace.h"
#include "RunLog.h"
#include "SKPMgr.h"
#include "SharedTexts.h"
#include "SKUploadThread.h"
#include "TaxServerBox.h"
#include "Varnock.h"
#include "VarnockMgr.h"
#include "VeskDESComp.h"
#include "UpdateCheck.h"
#include "Usage.h"
#include "Wistrel.h"
#include "Watchdog.h"
#include "XmlProtocol.h"

namespace fs = std::filesystem;
using namespace mainui;

TfrmMain* frmMain = nullptr;

namespace {

constexpr char kSetting[] = "SETTING";
constexpr unsigned kMainColor = 8404992;       // red 0, green 64, blue 128
constexpr unsigned kPaintColor = 16380651;     // the light client area
constexpr int kReloginInterval = 43200000;     // 12 hours

// The base form reads its pictures while it is constructed, so the program folder must be known
// before that.
TFormDesign MainDesign(const fs::path& programFolder) {
  if (!programFolder.empty()) ui::SetProgramFolder(programFolder);
  TFormDesign design;
  design.caption = tv::kProgramTitle;
  design.clientWidth = 920;
  design.clientHeight = 680;
  design.borderIcons = biSystemMenu | biMinimize;
  return design;
}

// The system's default short date and long time ("yyyy/MM/dd hh:mm:ss"), the date alone at midnight.
std::string DefaultDateTimeText(TDateTime value) {
  const std::time_t t = std::chrono::system_clock::to_time_t(value);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0) {
    std::strftime(buffer, sizeof buffer, "%Y/%m/%d", &tm);
  } else {
    std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &tm);
  }
  return buffer;
}

}  // namespace

void TfrmMain::ShowHandlerException(const std::exception* e) { Application.ShowException(e); }

// ---------------------------------------------------------------------------------------------
// Construction

TfrmMain::TfrmMain(QWidget* owner, std::vector<std::string> args, const fs::path& programFolder)
    : TfrmBaseForm(owner, MainDesign(programFolder)), m_args(std::move(args)) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setObjectName(QStringLiteral("frmMain"));

  shell::SetProgramPaths(m_ctx, programFolder.empty() ? plat::ProgramDir() : programFolder);
  m_programIni = std::make_shared<plat::IniSnapshot>(shell::ProgramIniPath(m_ctx));
  m_erp = std::make_unique<ErpService>(m_ctx, ReadErpServiceOptions(*m_programIni));
  m_companions = shell::InstalledCompanions(m_ctx.m_appPath);
  m_ctx.m_mqttState = -1;
  m_ctx.m_checkHeartTime = true;
  m_ctx.m_Des = std::make_shared<TVeskDESComp>();
  // Every relative path of the program is relative to the program folder.
  std::error_code ec;
  fs::current_path(m_ctx.m_appPath, ec);

  // The program's skin routines serve every form; the login dialog and the disk manager made by
  // the login come from here; the cloud requests trace to the debug viewer.
  ui::SetButtonSkinner([this](TMyButton& button, int style) { SetButtonSkin(button, style); });
  TfrmLogin::SetLoginButtonSkinner([this](TMyButton& button) { SetLoginButtonSkin(button); });
  SetSkpMgrFactory([this](const std::string& folder) { return std::make_shared<CSKPMgr>(folder, m_ctx); });
  SetCloudTrace([this](const std::string& text) { SendDebugTrace(0, text, true); });
  IssueLog::SetTraceSink([this](int code, const std::string& text, bool enabled) { SendDebugTrace(code, text, enabled); });

  BuildControls();
  ApplySkins();

  // What business code shows on the window, carried to the window's thread.
  auto onWindowThread = [this](QLabel* label, bool fit) {
    return [this, label, fit](const std::string& text) {
      QMetaObject::invokeMethod(this, [label, text, fit] {
        label->setText(Q(text));
        if (fit) label->adjustSize();
      });
    };
  };
  m_ctx.ui.setUserText = onWindowThread(lbluser, true);
  m_ctx.ui.setTaxpayerName = onWindowThread(lblNSRMC, true);
  // Called from the push client's threads: posted, never waited for.
  m_ctx.ui.setMqttTipText = onWindowThread(lblzdkptips, false);
  m_ctx.ui.setHeldText = [this](const std::string& text) {
    QMetaObject::invokeMethod(this, [this, text] { ShowHeld(Q(text)); });
  };
  m_ctx.ui.setDatabaseText = [this](const std::string& text) {
    QMetaObject::invokeMethod(this, [this, text] {
      lblDbState->setText(Q(text));
      lblDbState->setVisible(!text.empty());
    });
  };
  m_erp->SetDispatchHooks(DispatchHooks());
  m_erp->SetServiceTextHook([this](const std::string& text) {
    lblServiceMsg->setText(Q(text));
    lblServiceMsg->adjustSize();
  });

  if (QScreen* screen = this->screen()) setMaximumHeight(screen->availableGeometry().height());
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor(ui::VclColor(kMainColor)));
  setPalette(palette);
  resize(920, 680);
}

TfrmMain::~TfrmMain() {
  // A thread that waits for this window (a failed disk check sends it WM_APP_TERMINATE and waits)
  // is released first: once the endpoint is gone its send returns at once, so the window can wait
  // for it below. The event loop has ended, nothing would handle the message any more.
  m_window.Unregister();
  // Every worker ends before what it uses goes: the context, the disk manager, the libraries.
  ShutdownWorkers();
  // A check that failed may still wait for its box, which is carried to this thread: events are
  // let through until every check has ended.
  while (CheckKeyThread::AnyRunning()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CheckKeyThread::WaitAll();
  delete frmUpLoad;
  frmUpLoad = nullptr;
  delete frmZDKP;  // clears the global
  m_erp.reset();
  IssueLog::SetTraceSink(nullptr);
  m_ctx.ui = AppUiHooks{};
  ui::SetButtonSkinner(nullptr);
  TfrmLogin::SetLoginButtonSkinner(nullptr);
  SetSkpMgrFactory(nullptr);
  SetCloudTrace(nullptr);
  m_ctx.SetSkpMgr(nullptr);
  FreeWistrel();
  FreeVarnock();
  shell::CloseDatabase(m_ctx);
  if (frmMain == this) frmMain = nullptr;
}

void TfrmMain::BuildControls() {
  QFont tahoma = ui::DesignFont(QStringLiteral("Tahoma"), 11);
  setFont(tahoma);

  btnset = MakeButton(this, "btnset", "", QRect(0, 0, 37, 25));
  btnLite = MakeButton(this, "btnLite", "", QRect(0, 0, 37, 25));
  btnLite->setToolTip(QStringLiteral("系统配置"));
  btnLite->hide();

  lbluser = MakeLabel(this, "lbluser", QStringLiteral("未登录"), 12, 38);
  lblNSRMC = MakeLabel(this, "lblNSRMC", QString(), 120, 38);
  lblName = MakeLabel(this, "lblName", QString(), 12, 38);
  lblName->hide();
  lblKeyNo = MakeLabel(this, "lblKeyNo", QString(), 12, 38);
  lblKeyNo->hide();

  // The automatic-invoicing page, the one page the user sees.
  pnl_zdkp_main = MakePanel(this, "pnl_zdkp_main", QRect(0, 60, 350, 400));
  imgZdkp = new TImage(pnl_zdkp_main);
  imgZdkp->setObjectName(QStringLiteral("imgZdkp"));
  imgZdkp->setGeometry(0, 0, 350, 110);
  imgZdkp->SetPicture(ui::LoadPicture("images/zdkp_main.bmp"));
  auto* running = MakeLabel(pnl_zdkp_main, "lblRunning", QStringLiteral("自动开票服务已启动"), 0, 120);
  running->setFont(ui::DesignFont(QStringLiteral("宋体"), 20, true));
  running->setAlignment(Qt::AlignCenter);
  running->setGeometry(0, 110, 350, 36);
  lblzdkptips = MakeLabel(pnl_zdkp_main, "lblzdkptips", QStringLiteral("开票功能启动中"), 0, 160);
  lblzdkptips->setAlignment(Qt::AlignCenter);
  lblzdkptips->setGeometry(0, 160, 350, 24);
  auto* records = MakeLabel(pnl_zdkp_main, "lblRecords", QStringLiteral("发票记录可进入Halvex网站查询"), 0, 200);
  records->setAlignment(Qt::AlignCenter);
  records->setGeometry(0, 200, 350, 24);
  lblDbState = MakeLabel(pnl_zdkp_main, "lblDbState", QString(), 0, 183);
  lblDbState->setAlignment(Qt::AlignCenter);
  lblDbState->setGeometry(0, 183, 350, 18);
  lblDbState->setStyleSheet(QStringLiteral("color: #c00000;"));
  lblDbState->hide();
  btnquery = MakeButton(pnl_zdkp_main, "btnquery", "发票记录", QRect(125, 240, 100, 32));
  scrHeld = new QScrollArea(pnl_zdkp_main);
  scrHeld->setObjectName(QStringLiteral("scrHeld"));
  scrHeld->setGeometry(6, 278, 338, kHeldHeight);
  scrHeld->setFrameShape(QFrame::NoFrame);
  scrHeld->setWidgetResizable(true);
  scrHeld->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  lblHeld = new QLabel(scrHeld);
  lblHeld->setObjectName(QStringLiteral("lblHeld"));
  lblHeld->setTextFormat(Qt::PlainText);
  lblHeld->setWordWrap(true);
  lblHeld->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblHeld->setStyleSheet(QStringLiteral("color: #c00000;"));
  // The line to add can be selected and copied.
  lblHeld->setTextInteractionFlags(Qt::TextSelectableByMouse);
  scrHeld->setWidget(lblHeld);
  scrHeld->hide();
  pnl_zdkp_bottom = MakePanel(pnl_zdkp_main, "pnl_zdkp_bottom", QRect(0, 370, 350, 30));
  lblKeyNo2 = MakeLabel(pnl_zdkp_bottom, "lblKeyNo2", QString(), 10, 6);
  lblKeyNo2->hide();
  pnl_zdkp_tip = MakePanel(this, "pnl_zdkp_tip", QRect(0, 60, 350, 400));
  pnl_zdkp_tip->hide();
  lblZDBH = MakeLabel(pnl_zdkp_bottom, "lblZDBH", QString(), 10, 6);
  lblZDBH->hide();

  // The service panel.
  panService = MakePanel(this, "panService", QRect(0, 465, 350, 40));
  btnStartService = MakeButton(panService, "btnStartService", "启动服务", QRect(60, 4, 78, 32));
  btnStopService = MakeButton(panService, "btnStopService", "停止服务", QRect(150, 4, 78, 32));
  btnStopService->hide();
  lblServiceMsg = MakeLabel(panService, "lblServiceMsg", QStringLiteral("服务已停止...."), 240, 12);
  panService->hide();
  connect(btnStartService, &TMyButton::clicked, this, [this](TMyButton*) { Guard([this] { btnStartServiceClick(); }); });
  connect(btnStopService, &TMyButton::clicked, this, [this](TMyButton*) { Guard([this] { btnStopServiceClick(); }); });

  BuildPageGroup();

  // The prompt panel.
  pnlReg = MakePanel(this, "pnlReg", QRect(0, 0, 350, 120));
  lblRegTitle = MakeLabel(pnlReg, "lblRegTitle", QString(), 10, 10);
  lblRegTitle->setWordWrap(true);
  lblRegTitle->setGeometry(10, 10, 330, 60);
  btnReg = MakeButton(pnlReg, "btnReg", "", QRect(125, 76, 100, 36));
  pnlReg->hide();

  BuildMenus();
  BuildTray();
  connect(N21, &QAction::triggered, this, [this] {
    Guard([this] {
      TMainWindowHooks hooks;
      hooks.owner = this;
      // The service display only: the push client, the timers and the workers go on.
      hooks.showServiceStopped = [this] { ShowServiceStopped(); };
      hooks.hideMain = [this] { hide(); };
      hooks.closeMain = [this] { close(); };
      hooks.setNameLabel = [this](const std::string& text) { lblName->setText(Q(text)); };
      hooks.setBatchMenuVisible = [this](bool visible) { NPLKP->setVisible(visible); };
      hooks.startService = [this] { btnStartServiceClick(); };
      hooks.setTerminalLabel = [this](const std::string& text) { lblZDBH->setText(Q(text)); };
      hooks.showMain = [this] { show(); };
      LogoutMenu(m_ctx, hooks);
    });
  });


  // Timers.
  auto makeTimer = [this](int interval, bool singleShot, void (TfrmMain::*handler)()) {
    auto* timer = new QTimer(this);
    timer->setInterval(interval);
    timer->setSingleShot(singleShot);
    connect(timer, &QTimer::timeout, this, [this, handler] { Guard([this, handler] { (this->*handler)(); }); });
    return timer;
  };
  Timer1 = makeTimer(100, true, &TfrmMain::Timer1Timer);
  tmStart = makeTimer(150, true, &TfrmMain::tmStartTimer);
  tmRefresh = makeTimer(10000, false, &TfrmMain::tmRefreshTimer);
  tmheart = makeTimer(20000, false, &TfrmMain::tmheartTimer);
  tmHeadMain = makeTimer(20000, false, &TfrmMain::tmHeadMainTimer);
  tmcheckKPSoft = makeTimer(50000, false, &TfrmMain::tmcheckKPSoftTimer);
  tmHeadMain->start();
}

void TfrmMain::ApplySkins() {
  for (TMyButton* tab : {btnTab1, btnTab2}) {
    tab->SetBg(ui::LoadPicture("images/tab.bmp"));
    tab->SetActiveBg(ui::LoadPicture("images/tab_down.bmp"));
    tab->SetHoverBg(ui::LoadPicture("images/tab_over.bmp"));
    tab->SetCaption("");
  }
  SetNamedButtonSkin(*btnTab1, "tab_scan");
  SetNamedButtonSkin(*btnTab2, "tab_search");
  SetNamedButtonSkin(*btnKPY, "btnscan");
  SetNamedButtonSkin(*btnUser, "btnsj");
  SetNamedButtonSkin(*btnset, "sys_set");
  SetNamedButtonSkin(*btnLite, "sys_lite");
  for (TMyButton* button : {btnSave, btnCancel, btnquery}) SetButtonSkin(*button, 0);
  for (TMyButton* button : {btnConv, btnUser2, btnWXUser, btnXC, btnSearch, btnZdkp_OK, btnUploadSJ, btnReg}) {
    SetButtonSkin(*button, 2);
  }
  for (TMyButton* button : {btnStartService, btnStopService}) SetButtonSkin(*button, 0);

  btnTab2->SetChecked(true);
  m_curTab = btnTab2;
  pnl_fill_tab1->hide();
  pnl_fill_tab2->show();
  PlaceCaptionButtons();
}

void TfrmMain::PlaceCaptionButtons() {
  if (!(BorderIcons() & biSystemMenu)) return;
  baseForm_btnClose->setGeometry(width() - 45, 0, 40, 25);
  baseForm_btnClose->show();
  if (BorderIcons() & biMinimize) {
    baseForm_btnMin->setGeometry(baseForm_btnClose->x() - 37, 0, 37, 25);
    baseForm_btnMin->show();
  }
  btnset->move(baseForm_btnMin->x() - baseForm_btnMin->width(), baseForm_btnMin->y());
  btnLite->move(btnset->x() - btnset->width(), baseForm_btnMin->y());
}

void TfrmMain::FormResize() {
  // The caption buttons keep their distance to the right edge.
  if (baseForm_btnClose && btnset) PlaceCaptionButtons();
  if (pnl_zdkp_main) pnl_zdkp_main->resize(width(), pnl_zdkp_main->height());
}

void TfrmMain::FormPaint(QPainter& canvas) {
  canvas.fillRect(QRect(0, 0, width(), height()), QColor(ui::VclColor(kPaintColor)));
  const QString caption = Q(m_caption);
  if (baseForm_lblCaption->text() != caption) {
    baseForm_lblCaption->setText(caption);
    baseForm_lblCaption->adjustSize();
  }
}

void TfrmMain::SetWindowCaption(const std::string& caption) {
  SetCaption(caption);
  if (m_window.Handle() != 0) m_window.SetTitle(caption);
}

// ---------------------------------------------------------------------------------------------
// Skins

void TfrmMain::SetButtonSkin(TMyButton& button, int style) { ui::DefaultButtonSkin(button, style); }

void TfrmMain::SetLoginButtonSkin(TMyButton& button) {
  const QImage normal = ui::LoadPicture("images/btn_login.bmp");
  const QImage active = ui::LoadPicture("images/btn_login_active.bmp");
  const QImage hover = ui::LoadPicture("images/btn_login_hover.bmp");
  TMyFont font;
  font.font = ui::DesignFont(QStringLiteral("宋体"), 16);
  font.font.setPointSize(12);
  font.color = Qt::white;
  button.SetFont(font);
  button.SetHotFont(font);
  button.SetBg(normal);
  button.SetActiveBg(active);
  button.SetHoverBg(hover);
}

void TfrmMain::SetNamedButtonSkin(TMyButton& button, const std::string& name) {
  const std::string base = "images/" + name;
  if (!ui::PictureExists(base + ".bmp")) return;
  const QImage normal = ui::LoadPicture(base + ".bmp");
  const QImage hover = ui::LoadPicture(base + "_over.bmp");
  const QImage pressed = ui::LoadPicture(base + "_down.bmp");
  button.SetBg(normal);
  button.SetHoverBg(hover);
  button.SetActiveBg(pressed);
}

void TfrmMain::ShowPrompt(QWidget* parent, const std::string& message, int kind) {
  if (kind == 3) {
    pnlReg->setParent(parent);
    pnlReg->move(0, 0);
    lblRegTitle->setText(Q(message));
    btnReg->SetCaption("立即登录");
    pnlReg->show();
  } else if (kind == 0) {
    pnlReg->hide();
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up

void TfrmMain::StopStartup(const std::string& message, bool keepAsStartError) {
  if (keepAsStartError) m_ctx.m_startError = message;
  WriteLog("启动中止：" + message);
  shell::ShowMessage(message);
  Application.ShowMainForm = false;
  Application.Terminate();
}

void TfrmMain::FormCreate() {
  m_ctx.m_auto = m_args.empty() ? std::string() : GetTagValue(m_args.front(), "auto");
  Application.SetTitle(m_caption);

  // Single instance: the mutex named after the program title.
  m_mutex = std::make_unique<plat::NamedMutex>(tv::kProgramTitle);
  if (!m_mutex->TryAcquire()) {
    if (m_mutex->AlreadyExists()) {
      m_mutex.reset();
      // The running window carries the program title until it is first shown and the disk caption
      // afterwards; either way it is the program's one window of its class.
      plat::HWND other = plat::FindWindow("TfrmMain", tv::kProgramTitle);
      if (other == 0) other = plat::FindWindow("TfrmMain", "");
      if (other != 0) plat::BringToFront(other);
      Application.ShowMainForm = false;
      Application.Terminate();
      return;
    }
    // No way to hold the name here (runtime folder unusable): run on as the only instance.
    std::fprintf(stderr, "single-instance mutex not available\n");
  }
  if (!m_window.Register("TfrmMain", m_caption, [this](const plat::WinMessage& m) { return WndProc(m); })) {
    WriteLog("主窗口未能注册消息端点");
  }

  LocatePellmareSoftware();
  LoadConfig();

  if (LoadVarnock() != 0) {
    StopStartup("证书模块Varnock.dll不存在,请重新安装!", true);
    return;
  }
  std::string reply;
  if (!ReadCertificateReply(reply)) {
    StopStartup("请插入税控钥匙", true);
    return;
  }
  if (GetTagValue(reply, "retcode") != "000" && m_ctx.m_checkkey != 0) {
    m_ctx.m_startError = GetTagValue(reply, "retmsg");
    WriteLog("启动中止：证书 " + m_ctx.m_startError);
    ShowError("请插入开票盘！");
    Application.ShowMainForm = false;
    Application.Terminate();
    return;
  }
  m_ctx.m_nsrsbh = GetTagValue(reply, "nsrsbh");
  m_ctx.m_keyno = shell::NormalizeKeyNo(GetTagValue(reply, "keyno"));

  const std::string nsrsbh = m_ctx.m_nsrsbh.get();
  if (!nsrsbh.empty()) {
    if (IsSafeFileName(nsrsbh)) {
      plat::MakeFolders(fs::path(m_ctx.m_appPath) / nsrsbh);
    } else {
      WriteLog("纳税人识别号不能用作文件夹名，已拒绝：" + nsrsbh);
    }
  }

  m_ctx.m_last_user = m_ctx.m_keyno.get();
  m_ctx.m_deviceCode = MakeDeviceCode(nsrsbh, m_ctx.m_last_user.get(), NowDateTime());

  m_ctx.m_fromTray = false;
  setFixedSize(size());
  m_ctx.m_askOnClose = false;
  m_ctx.m_is_batch_kp = std::string("0");

  if (!CheckUpgradeFiles()) {
    StopStartup("升级文件异常，系统启动失败！", false);
    return;
  }
  LoadTopSkin();
  if (m_ctx.m_wistrel == 1 && LoadWistrel() != 0) {
    StopStartup("网络模块Wistrel.dll不存在,请重新安装!", true);
    return;
  }

  unsetCursor();
  Application.ShowMainForm = false;
  int result = mrCancel;
  try {
    TfrmInit init(nullptr, m_ctx, m_programIni);
    result = init.exec();
  } catch (const std::exception& e) {
    WriteLog("启动对话框出错：" + plat::ExceptionWords(e));
    ShowInfo("初始化窗口异常");
    Application.ShowMainForm = false;
    Application.Terminate();
    return;
  }
  // The start-up's reading of the program INI ends with the dialog: later reads see the file itself.
  m_programIni.reset();
  if (result != mrOk) {
    Application.ShowMainForm = false;
    Application.Terminate();
    return;
  }

  N14->setEnabled(false);
  N15->setEnabled(true);
  plat::TIniFile set(shell::SetIniPath(m_ctx));
  m_ctx.m_skp_keypwd = set.ReadString(kSetting, "skp_keypwd", "");
  m_ctx.m_skp_kl = set.ReadString(kSetting, "skp_kl", "");
  m_ctx.m_keytype = set.ReadString(kSetting, "keytype", "0");
}

bool TfrmMain::ReadCertificateReply(std::string& reply) {
  const std::shared_ptr<CVarnockMgr> varnock = m_ctx.m_pVarnockMgr;
  if (!varnock || !varnock->Get_CAInfo) return false;
  // The access constant is a setting shared with the library: the same file, key and default.
  plat::TIniFile settings(m_ctx.m_caLibPath + VARNOCK_SETTINGS_FILE);
  std::string constant = settings.ReadString(VARNOCK_SETTINGS_SECTION, VARNOCK_SETTINGS_KEY, "");
  if (constant.empty()) constant = VARNOCK_DEFAULT_ACCESS_CONSTANT;
  std::string gbk;
  if (!plat::Utf8ToGbk(constant, gbk)) gbk = constant;
  const std::string key = Base64Encode(gbk);
  const char* answer = nullptr;
  try {
    answer = varnock->Get_CAInfo(key.c_str());
  } catch (...) {
    return false;
  }
  if (!answer) return false;
  if (!plat::GbkToUtf8(answer, reply)) {
    WriteLog("证书应答不是GBK文本");
    reply.clear();
  }
  return true;
}

void TfrmMain::FormShow() {
  m_ctx.m_askOnClose = true;
  const std::string keyno = m_ctx.m_keyno.get();
  const std::string nsrmc = m_ctx.m_nsrmc.get();
  lblName->setText(Q(nsrmc.empty() ? "盘号:" + m_ctx.m_last_user.get() : nsrmc));
  lblKeyNo->setText(Q("盘号:" + keyno));
  lblKeyNo2->setText(Q("税控盘" + keyno));
  pdfItem->setVisible(false);
  if (m_ctx.m_keytype.get() == "1") {
    if (m_ctx.m_upload_pdf == 1) pdfItem->setVisible(true);
    lblKeyNo2->setText(Q("金税盘" + keyno));
  }
  SetWindowCaption(lblKeyNo2->text().toStdString());
  NPLKP->setVisible(m_ctx.m_is_batch_kp.get() == "1");

  m_ctx.m_started = true;
  m_ctx.m_hDebugView = shell::FindDebugView();

  if (!m_ctx.m_fromTray) {
    tmRefresh->setInterval(kReloginInterval);
    tmRefresh->start();
  }
  if (m_ctx.m_isLogin) CreateWorkerForms();
  WriteFirstHeartBeat();
  Timer1->start();
  TrayIcon1->show();
}

void TfrmMain::WriteFirstHeartBeat() {
  plat::TIniFile heart(shell::HeartIniPath(m_ctx));
  if (!heart.WriteString(kSetting, "time_main", DefaultDateTimeText(NowDateTime()))) {
    WriteLog("心跳文件未能写入：" + shell::HeartIniPath(m_ctx));
  }
}

void TfrmMain::Timer1Timer() {
  Timer1->stop();
  StartupSteps();
}

void TfrmMain::SetDiskCaption() {
  const std::string keyno = m_ctx.m_keyno.get();
  if (m_ctx.m_keytype.get() == "1") {
    tmcheckKPSoft->start();
    if (m_ctx.m_upload_pdf == 1) pdfItem->setVisible(true);
    lblKeyNo2->setText(Q("金税盘" + keyno));
  } else {
    tmcheckKPSoft->stop();
    lblKeyNo2->setText(Q("税控盘" + keyno));
    pdfItem->setVisible(false);
  }
  SetWindowCaption(lblKeyNo2->text().toStdString());
}

void TfrmMain::StartupSteps() {
  bool enter = false;
  if (m_ctx.m_isLogin) {
    enter = true;
  } else {
    int result = mrCancel;
    bool failed = false;
    try {
      result = ShowLoginDialog(m_ctx, this);
    } catch (const std::exception& e) {
      WriteLog("登录对话框出错：" + plat::ExceptionWords(e));
      failed = true;
    } catch (...) {
      failed = true;
    }
    if (failed) {
      shell::ShowMessage("登陆窗口出现异常！");
      close();
    } else if (result != mrOk) {
      m_ctx.m_askOnClose = false;
      close();
      ShowPrompt(pnl_zdkp, "自动开票功能未登录，不登录自动开票功能将无法使用，请单击立即登录按钮进行登录。", 3);
      return;
    } else {
      enter = true;
    }
  }

  plat::TIniFile set(shell::SetIniPath(m_ctx));
  const std::string keytype = set.ReadString(kSetting, "keytype", "");
  const std::string keypwd = set.ReadString(kSetting, "skp_keypwd", "");
  const std::string kl = set.ReadString(kSetting, "skp_kl", "");
  m_ctx.m_keytype = keytype;

  if (keytype.empty()) {
    CheckSKPSettings(false, false);
  } else if (keytype == "0") {
    // Shown again from the tray with a disk that answered already: everything stays as it is.
    if (m_ctx.m_IsIniSKP) return;
    if (InitSKP(kl, keypwd) != 0) {
      shell::ShowMessage("初始化税控盘错误，系统将重新设置");
      CheckSKPSettings(true, false);
    }
  } else if (keytype == "1") {
    if (m_ctx.m_hx_path.empty()) {
      shell::ShowMessage("请检测航信开票软件是否安装！");
      return;
    }
    if (ReadPellmareConfig() == 0 && WritePellmareConfig() == 0) {
      shell::ShowMessage("读取或者设置金税盘路径配置错误！");
      return;
    }
  }

  SetDiskCaption();

  if (enter) {
    // A port that cannot be opened stops the start-up steps here (the box told why).
    if (StartAutoInvoice() == -2) return;
    tmStart->start();
    CreateWorkerForms();
  }
}

void TfrmMain::tmStartTimer() {
  tmStart->stop();
  btnStartServiceClick();
}

void TfrmMain::CreateWorkerForms() {
  if (m_ctx.m_formsCreated) return;
  SendDebugTrace(0, "CreateForm TfrmZDKP...", true);
  WriteLog("CreateForm TfrmZDKP...");
  m_ctx.m_formsCreated = true;
  if (!frmZDKP) new TfrmZDKP(m_ctx, WorkerFormHooks());  // becomes the global frmZDKP
  WriteLog("CreateForm TfrmUpLoad...");
  // Without an owner: the main window deletes it itself, before the context goes.
  if (!frmUpLoad) frmUpLoad = new TfrmUpLoad(m_ctx, nullptr);
}

ErpDispatchHooks TfrmMain::DispatchHooks() {
  ErpDispatchHooks hooks;
  hooks.startSkUpload = [this] {
    if (frmZDKP) {
      frmZDKP->StartSKUpload();
      return;
    }
    // Before the worker form exists: one upload on a worker the window tracks.
    static std::atomic<bool> busy{false};
    if (busy) return;
    m_workers.Start([this] { SKUploadThread::Work(m_ctx, busy); });
  };
  return hooks;
}

void TfrmMain::ShutdownWorkers() {
  std::lock_guard<std::mutex> once(m_workersDownMutex);
  if (m_workersDown) return;
  m_workersDown = true;
  // The read-through and the rebuild end after the batch in hand (a whole transaction); the
  // keeper starts no rebuild once it is stopped.
  InvoiceDatabase::StopKeeper();
  BrMakeDZFPSKP::StopRebuild();
  // No new request reaches the dispatcher, then every worker ends the file in hand.
  if (m_erp) m_erp->Deactivate();
  if (frmZDKP) frmZDKP->Shutdown();
  if (frmUpLoad) frmUpLoad->Close();
  m_workers.Close();
  ShutdownMQTT();
  WaitForUsageEvents();
}

int TfrmMain::LoadVarnock() {
  if (!m_ctx.m_pVarnockMgr) {
    auto loader = std::make_shared<CVarnockMgr>(m_ctx.m_varnockFile, m_ctx.m_caLibPath);
    if (!loader->IsLoaded()) {
      WriteLog("LoadVarnock: " + loader->LastError());
      return -1;
    }
    m_ctx.m_pVarnockMgr = loader;
  }
  return 0;
}

void TfrmMain::FreeVarnock() { m_ctx.m_pVarnockMgr.reset(); }

int TfrmMain::LoadWistrel() {
  if (!m_ctx.Wistrel()) {
    auto loader = std::make_shared<TWistrel>("Wistrel.dll");
    if (!loader->IsLoaded()) {
      WriteLog("LoadWistrel: " + loader->LastError());
      return -1;
    }
    m_ctx.SetWistrel(loader);
  }
  return 0;
}

void TfrmMain::FreeWistrel() { m_ctx.SetWistrel(nullptr); }

// ---------------------------------------------------------------------------------------------
// Configuration

void TfrmMain::LoadConfig() {
  shell::LoadConfig(m_ctx, m_programIni.get());
  mmiLook->setVisible(m_ctx.m_setcopy);
  edtSJIP->setText(Q(m_ctx.m_sj_ip.get()));
  edtSJPort->setText(Q(m_ctx.m_sj_port.get()));
  edtCBDZ->setText(Q(m_ctx.m_sj_cbdz.get()));
  LoadTaxServerSettings();
  Application.SetTitle(m_caption);
  OpenDatabase();
}

int TfrmMain::OpenDatabase() {
  if (shell::OpenDatabase(m_ctx) == 1) return 1;
  shell::ShowMessage("打开数据库失败！");
  Application.Terminate();
  return 0;
}

bool TfrmMain::CheckUpgradeFiles() { return shell::CheckUpgradeFiles(m_ctx.m_appPath); }

// ---------------------------------------------------------------------------------------------
// Trace and run log

void TfrmMain::SendDebugTrace(int code, const std::string& text, bool enabled) {
  shell::SendDebugTrace(m_ctx.m_hDebugView, code, text, enabled);
}

void TfrmMain::WriteLogIf(const std::string& text, bool enabled) { shell::WriteLogIf(text, enabled); }

void TfrmMain::WriteRunLog(const std::string& text) { ::WriteRunLog(frmMain ? frmMain->m_ctx : m_ctx, text); }

void TfrmMain::WriteMqLog(const std::string& text) { ::WriteMqLog(frmMain ? frmMain->m_ctx : m_ctx, text); }

std::string TfrmMain::GetTagValue(const std::string& text, const std::string& tag) {
  return ::GetTagValue(text, tag, 0);
}

// ---------------------------------------------------------------------------------------------
// Messages

intptr_t TfrmMain::WndProc(const plat::WinMessage& message) {
  switch (message.msg) {
    case plat::WM_TV_BRINGTOFRONT:
      Guard([this] { BringToFrontRequested(); });
      return 1;
    case plat::WM_CLOSE:
      Guard([this] { close(); });
      return 0;
    default: {
      ErpWindowHooks hooks;
      hooks.terminate = [this] {
        // Ends without the close question; the companions keep running.
        m_ctx.m_askOnClose = false;
        close();
        Application.Terminate();
      };
      const plat::HWND self = m_window.Handle();
      hooks.startCheckKey = [this, self] {
        CheckKeyThread::Start(m_ctx, [self] { plat::SendMessage(self, plat::WM_APP_TERMINATE, 0, 0); });
      };
      std::optional<intptr_t> result;
      Guard([&] { result = ErpWndProc(m_ctx, m_erp.get(), message, hooks); });
      return result.value_or(0);
    }
  }
}

void TfrmMain::BringToFrontRequested() {
  // Before the first showing the start-up is still running and shows the window itself.
  if (!m_ctx.m_started || m_closing) return;
  if (isMinimized()) {
    showNormal();
  } else if (!isVisible()) {
    // Hidden to the tray: shown again as it was. Another start of the program asks only for the
    // window; the start-up steps that showing arms are not run again (on a golden tax disk they
    // would enter automatic invoicing and start the companions once more).
    m_ctx.m_fromTray = true;
    show();
    Timer1->stop();
  }
  raise();
  activateWindow();
}

// ---------------------------------------------------------------------------------------------
// Steps built with later parts

void TfrmMain::LocatePellmareSoftware() {
  resize(350, 530);
  tdk::LocatePellmareSoftware(m_ctx);
}

int TfrmMain::ReadPellmareConfig() { return tdk::ReadPellmareConfig(m_ctx); }

int TfrmMain::WritePellmareConfig() { return tdk::WritePellmareConfig(m_ctx); }

void TfrmMain::LoadTaxServerSettings() { m_taxServerBox->LoadTaxServerSettings(); }

void TfrmMain::tmcheckKPSoftTimer() {
  tdk::tmcheckKPSoftTimer(m_ctx, [this](bool on) {
    if (on) {
      tmcheckKPSoft->start();
    } else {
      tmcheckKPSoft->stop();
    }
  });
}

void TfrmMain::CheckSKPSettings(bool force, bool keepOpen) {
  plat::TIniFile set(shell::SetIniPath(m_ctx));
  const std::string keypwd = set.ReadString(kSetting, "skp_keypwd", "");
  const std::string kl = set.ReadString(kSetting, "skp_kl", "");
  std::string keytype = set.ReadString(kSetting, "keytype", "");
  if (force) keytype.clear();

  // Each showing is a new dialog that replaces the global one; the main window owns it.
  auto showDialog = [this](int reChoose) {
    TSetPwdHooks hooks;
    hooks.initSKP = [this](const std::string& skpkl, const std::string& pwd) { return InitSKP(skpkl, pwd); };
    hooks.readPellmareConfig = [this] { return ReadPellmareConfig(); };
    hooks.writePellmareConfig = [this] { return WritePellmareConfig(); };
    hooks.setButtonSkin = [this](TMyButton& button, int style) { SetButtonSkin(button, style); };
    hooks.setNamedButtonSkin = [this](TMyButton& button, const std::string& name) { SetNamedButtonSkin(button, name); };
    auto* dialog = new Tfrmsetpwd(this, m_ctx, reChoose, hooks);
    return dialog->exec();
  };
  auto closeProgram = [this] {
    m_ctx.m_askOnClose = false;
    close();
  };

  if (keytype != "0") {
    if (showDialog(force ? 1 : 0) == mrOk) {
      ShowPrompt(pnl_zdkp, "", 0);
    } else if (!keepOpen) {
      closeProgram();
    }
    tmcheckKPSoft->start();
  } else if (kl.empty() && keypwd.empty()) {
    if (showDialog(0) != mrOk) closeProgram();
  } else if (!m_ctx.m_IsIniSKP) {
    if (InitSKP(kl, keypwd) != 0) {
      if (showDialog(0) == mrOk) {
        ShowPrompt(pnl_zdkp, "", 0);
      } else {
        closeProgram();
      }
    }
  }
}

int TfrmMain::InitSKP(const std::string& skpkl, const std::string& keypwd) {
  const std::shared_ptr<CSKPMgr> mgr = m_ctx.SkpMgr();
  int result = -1;
  if (mgr) {
    __SKPINFO info;
    info.nsrsbh = m_ctx.m_nsrsbh.get();
    info.skpbh = m_ctx.m_keyno.get();
    info.skpkl = skpkl;
    info.keypwd = keypwd;
    info.fplxdm = "026";
    result = mgr->QueryMonitorData(info);
  }
  m_ctx.m_IsIniSKP = result == 0;
  if (result == 0) {
    // Open attempts are settled before anything is issued; the rows the database lacks come back
    // beside the window, however long the history is.
    BrMakeDZFPSKP::SettleOpenAttempts(m_ctx, true, false);
    BrMakeDZFPSKP::StartRebuild(m_ctx);
  }
  return result;
}

int TfrmMain::StartAutoInvoice() {
  // Nothing starts companions once the close has been accepted.
  if (m_closing) return -1;
  const std::string keyno = m_ctx.m_keyno.get();
  if (m_ctx.m_keytype.get() == "1") {
    lblKeyNo2->setText(Q("金税盘" + keyno));
    if (m_ctx.m_upload_pdf == 1) pdfItem->setVisible(true);
    WriteRunLog("金税盘");
  } else {
    WriteRunLog("税控盘");
    if (!m_ctx.m_IsIniSKP) {
      WriteRunLog("！m_IsIniSKP");
      return -1;
    }
    lblKeyNo2->setText(Q("税控盘" + keyno));
    pdfItem->setVisible(false);
  }
  SetWindowCaption(lblKeyNo2->text().toStdString());
  pnl_zdkp_main->show();
  pnl_zdkp_tip->hide();

  // The ERP port first: when it cannot be opened, nothing else is started (no companions, no
  // watchdog, no state in the INI) and the user is told why.
  if (!m_erp->Active() && m_erp->Activate() != 0) {
    const std::string why = m_erp->LastError();
    WriteLog("ERP服务未启动，自动开票未开始：" + why);
    ShowError("开票服务端口" + std::to_string(m_erp->Options().port) + "无法打开：" + why);
    return -2;
  }

  m_ctx.m_is_zdkp_permin = true;
  // The database is read through once beside the window: damage in it is found now, not when a
  // request happens upon it.
  InvoiceDatabase::StartKeeper(m_ctx);
  tmheart->start();
  plat::TIniFile(shell::ProgramIniPath(m_ctx)).WriteString(kSetting, "zdkp_permin", "1");
  // A second Quellon ends by itself; Wendle always runs from the disk library folder.
  m_companions.start(shell::kQuellonExe);
  m_companions.start(shell::kWendlePath);

  WriteRunLog("mqmode:" + std::to_string(m_ctx.m_mqmode));
  if (m_ctx.m_mqmode == 1 && m_ctx.m_mqttState != 0) StartPushClient();
  WriteLog("m_is_zdkp_permin=1");
  return 0;
}

void TfrmMain::StartPushClient() {
  WriteRunLog("InitMQTT:");
  InitMQTT(m_ctx, m_ctx.m_keyno.get(), m_ctx.m_kpurl);
  WriteRunLog("StartMQTT:");
  StartMQTT();
}

void TfrmMain::btnStartServiceClick() {
  if (frmZDKP) frmZDKP->Timer1->start();
  // The push client that the service stop ended is connected again with the service.
  if (m_pushStopped && !m_closing && m_ctx.m_mqmode == 1 && m_ctx.m_mqttState != 0) {
    m_pushStopped = false;
    StartPushClient();
  }
  m_ctx.m_is_fill_permin = true;
  WriteLog("m_is_fill_permin=1");
  btnStartService->hide();
  btnStopService->move(btnStartService->x(), btnStopService->y());
  btnStopService->show();
  lblServiceMsg->setText(QStringLiteral("服务已启动...."));
  lblServiceMsg->adjustSize();
  panService->show();
}

void TfrmMain::btnStopServiceClick() {
  if (frmZDKP) frmZDKP->Timer1->stop();
  StopMQTT();
  // No client is left: marked as not connected, so that every road that connects the push client
  // (the service start, automatic invoicing, the worker's reconnect check) does so again.
  m_ctx.m_mqttState = -1;
  m_pushStopped = m_ctx.m_is_zdkp_permin && m_ctx.m_mqmode == 1;
  ShowServiceStopped();
  m_ctx.m_busy = false;
  tmStart->stop();
  tmRefresh->stop();
}

void TfrmMain::ShowServiceStopped() {
  btnStartService->show();
  btnStopService->hide();
  lblServiceMsg->setText(QStringLiteral("服务已停止...."));
  lblServiceMsg->adjustSize();
}

void TfrmMain::tmHeadMainTimer() {
  if (!shell::WriteMainHeartBeat(m_ctx, NowDateTime())) {
    WriteLog("心跳文件未能写入：" + shell::HeartIniPath(m_ctx));
  }
}

void TfrmMain::tmheartTimer() {
  // Once the close is accepted the companions stay as the close left them (killed after a
  // confirmed close), also while the close waits for the workers.
  if (m_closing) return;
  shell::HeartWatchdogTick(m_ctx, NowDateTime(), m_companions, m_companionBeats, std::chrono::steady_clock::now());
}

void TfrmMain::tmRefreshTimer() {
  TMainWindowHooks hooks;
  hooks.owner = this;
  hooks.setCaption = [this](const std::string& caption) { SetWindowCaption(caption); };
  // A failed re-login changes the service display and the scan timer only: the push client keeps
  // its connection, so pushes are issued again as soon as the login succeeds.
  hooks.stopWorkerTimer = [] {
    if (frmZDKP) frmZDKP->Timer1->stop();
  };
  hooks.showServiceStopped = [this] { ShowServiceStopped(); };
  hooks.hideMain = [this] { hide(); };
  hooks.closeMain = [this] { close(); };
  hooks.startServiceTimer = [this] { tmStart->start(); };
  hooks.setNameLabel = [this](const std::string& text) { lblName->setText(Q(text)); };
  hooks.setBatchMenuVisible = [this](bool visible) { NPLKP->setVisible(visible); };
  hooks.startService = [this] { btnStartServiceClick(); };
  hooks.setTerminalLabel = [this](const std::string& text) { lblZDBH->setText(Q(text)); };
  hooks.showMain = [this] { show(); };
  RefreshTimer(m_ctx, hooks);
}

// ---------------------------------------------------------------------------------------------
// Closing

void TfrmMain::FormCloseQuery(bool& canClose) {
  canClose = true;
  if (m_ctx.m_busy) {
    shell::ShowMessage("开票过程中请不要关闭本窗口");
    canClose = false;
    return;
  }
  if (!m_ctx.m_askOnClose) return;
  try {
    if (!ShowQuestion("是否要关闭开票软件？")) {
      canClose = false;
      return;
    }
    // Confirmed: the watchdog must not start the companions again that are killed now.
    tmheart->stop();
    plat::TIniFile(shell::ProgramIniPath(m_ctx)).WriteString(kSetting, "zdkp_permin", "0");
    m_companions.kill(shell::kQuellonExe);
    m_companions.kill(shell::kWendleExe);
    if (m_ctx.m_killmode == 1) m_companions.kill(shell::kOmbrelExe);
    btnStopServiceClick();
  } catch (const std::exception& e) {
    WriteLog("关闭窗口时出错：" + plat::ExceptionWords(e));
    canClose = true;
  }
}

void TfrmMain::FormClose() {
  // The port closes and every worker ends before the disk manager and the libraries go.
  ShutdownWorkers();
  m_ctx.SetSkpMgr(nullptr);
  if (m_ctx.m_wistrel == 1) FreeWistrel();
  FreeVarnock();
  shell::CloseDatabase(m_ctx);
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  if (m_closing) {
    event->accept();
    return;
  }
  bool canClose = true;
  Guard([&] { FormCloseQuery(canClose); });
  if (!canClose) {
    event->ignore();
    return;
  }
  m_closing = true;
  if (m_onCloseAccepted) m_onCloseAccepted();
  // The close is accepted: no timer starts a companion or the start-up steps any more while
  // FormClose waits for the workers.
  for (QTimer* timer : {tmheart, Timer1, tmStart, tmRefresh}) timer->stop();
  Guard([this] { FormClose(); });
  if (TrayIcon1) TrayIcon1->hide();
  event->accept();
  // The main window closing ends the program.
  Application.Terminate();
}

void TfrmMain::ShowHeld(const QString& text) {
  // Every line whole: what to do and where to look, each held request with the exact line that
  // releases it, each refused line of the merchant's list. Wrapped, and scrolled where it is long.
  if (text.isEmpty()) {
    lblHeld->clear();
    scrHeld->hide();
    return;
  }
  lblHeld->setText(text);
  scrHeld->show();
}
