#include "FrmInit.h"

#include <QCoreApplication>
#include <QScreen>

#include <chrono>
#include <filesystem>

#include "AppContext.h"
#include "Application.h"
#include "Config.h"
#include "LogFile.h"
#include "Paths.h"
#include "UpdateCheck.h"

namespace {

constexpr unsigned kInitColor = 16380651;

TFormDesign InitDesign() {
  TFormDesign design;
  design.caption = "启动";
  design.clientWidth = 476;
  design.clientHeight = 309;
  design.borderIcons = 0;
  return design;
}

}  // namespace

TfrmInit::TfrmInit(QWidget* owner, AppContext& ctx, std::shared_ptr<const plat::IniSnapshot> programIni)
    : TfrmBaseForm(owner, InitDesign()),
      m_webClient(std::make_unique<shell::UpdateHttpClient>()),
      m_programIni(std::move(programIni)),
      m_ctx(ctx) {
  setObjectName(QStringLiteral("frmInit"));
  lbl = new QLabel(QStringLiteral("系统正在启动中..."), this);
  lbl->setObjectName(QStringLiteral("lbl"));
  lbl->setGeometry(40, 150, 396, 24);
  lbl->setAlignment(Qt::AlignCenter);
  pb = new QProgressBar(this);
  pb->setObjectName(QStringLiteral("pb"));
  pb->setGeometry(40, 190, 396, 18);
  pb->setRange(0, 100);
  pb->setTextVisible(false);

  // The steps follow each other through the message loop, so the dialog paints between them; none
  // of them waits for a clock.
  auto makeTimer = [this](void (TfrmInit::*handler)()) {
    auto* timer = new QTimer(this);
    timer->setInterval(0);
    connect(timer, &QTimer::timeout, this, [this, handler] {
      try {
        (this->*handler)();
      } catch (const std::exception& e) {
        Application.ShowException(&e);
      } catch (...) {
        Application.ShowException(nullptr);
      }
    });
    return timer;
  };
  tmr = makeTimer(&TfrmInit::tmrTimer);
  tmrUpgrade = makeTimer(&TfrmInit::tmrUpgradeTimer);
  tmrControl = makeTimer(&TfrmInit::tmrControlTimer);

  // The updater answers this window; see WndProc.
  if (!m_window.Register("TfrmInit", m_caption, [this](const plat::WinMessage& m) { return WndProc(m); })) {
    WriteLog("启动窗口未能注册消息端点");
  }
  // Centred on the desktop.
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

TfrmInit::~TfrmInit() { m_window.Unregister(); }

void TfrmInit::FormCreate() {
  TfrmBaseForm::FormCreate();
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor(ui::VclColor(kInitColor)));
  setPalette(palette);
}

void TfrmInit::FormShow() {
  TfrmBaseForm::FormShow();
  SetBar(0);
  StartUpdateFetch();
  tmr->start();
}

void TfrmInit::FormClose() {
  if (m_updateFiles.valid()) m_updateFiles.wait();
  m_webClient.reset();
}

// The network time of the update check overlaps the dialog's first steps and painting; what the check
// decides and shows still happens in tmrUpgradeTimer, in its place among the steps.
void TfrmInit::StartUpdateFetch() {
  if (m_updateFiles.valid() || !m_webClient || m_ctx.m_checkup == 0 || !UpdaterInstalled()) return;
  shell::UpdateHttpClient* client = m_webClient.get();
  const std::string url = m_ctx.m_upgradeUrl;
  m_updateFiles = std::async(std::launch::async, [client, url] { return shell::FetchUpdateFiles(*client, url); });
}

bool TfrmInit::UpdaterInstalled() const {
  return std::filesystem::exists(m_ctx.m_appPath + plat::MapFileName("Upgrade.exe"));
}

shell::UpdateFiles TfrmInit::TakeUpdateFiles() {
  StartUpdateFetch();  // not begun yet when the dialog was not shown through FormShow
  if (!m_updateFiles.valid()) return {};
  while (m_updateFiles.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    TApplication::ProcessMessages();
  }
  return m_updateFiles.get();
}

void TfrmInit::tmrTimer() {
  tmr->stop();
  SetBar(10);
  lbl->setText(QStringLiteral("正在加载中..."));
  TApplication::ProcessMessages();
  SetBar(20);
  tmrUpgrade->start();
}

void TfrmInit::tmrUpgradeTimer() {
  tmrUpgrade->stop();
  lbl->setText(QStringLiteral("正在检测软件更新..."));
  SetBar(30);
  TApplication::ProcessMessages();
  if (m_ctx.m_checkup == 0) {
    SetBar(100);
    ContinueStartup();
    return;
  }
  if (CheckForUpdate()) return;
  ContinueStartup();
}

bool TfrmInit::CheckForUpdate() {
  bool accepted = false;
  std::string decisionMust;
  if (UpdaterInstalled()) {
    const shell::UpdateFiles files = TakeUpdateFiles();
    lbl->setText(QStringLiteral("正在获取软件更新列表..."));
    const shell::UpdateDecision decision = shell::DecideUpdate(m_ctx.m_version, files);
    if (decision.offer) {
      try {
        const int result = shell::ShowUpgradeTips(this, &m_ctx, decision.must, decision.content);
        if (result == 1) {
          accepted = true;
          decisionMust = decision.must;
        } else if (decision.must != "0") {
          // A mandatory update that was declined: the program does not start.
          done(mrCancel);
        }
      } catch (const std::exception&) {
        WriteLog("升级提示出现异常");
        shell::ShowMessage("升级提示窗口出现异常！");
        done(mrCancel);
      }
    }
  }
  if (!accepted) return false;
  if (StartUpdater()) return true;
  // Upgrade could not be started: a mandatory update ends the start-up as a declined one does, an
  // optional one lets the program start with the version it has.
  if (decisionMust != "0") done(mrCancel);
  return false;
}

bool TfrmInit::StartUpdater() {
  SetBar(pb->maximum());
  lbl->setText(QStringLiteral("正在启动更新程序..."));
  TApplication::ProcessMessages();
  if (!shell::WriteRunningVersion(m_ctx)) return false;
  if (shell::StartUpgradeProcess(m_ctx, Handle()) < 0) {
    shell::ShowMessage(shell::kUpdaterNotStarted);
    return false;
  }
  done(mrCancel);
  return true;
}

void TfrmInit::ContinueStartup() {
  SetBar(50);
  m_loadOk = LoadSettingsAndLogin() != 0;
  // A dialog that the update check already closed keeps its result.
  if (!m_closed) tmrControl->start();
}

int TfrmInit::LoadSettingsAndLogin() {
  return shell::LoadSettingsAndLogin(
      m_ctx, [this](int position, const std::string& text) { SetProgress(position, text); }, m_programIni.get());
}

// The bar's own setValue paints the bar and the dialog under it at once, on every step; the steps
// here let the message loop paint what changed, where they process pending messages.
void TfrmInit::SetBar(int position) {
  pb->setUpdatesEnabled(false);
  pb->setValue(position);
  pb->setUpdatesEnabled(true);
}

void TfrmInit::SetProgress(int position, const std::string& text) {
  SetBar(position);
  lbl->setText(QString::fromStdString(text));
  TApplication::ProcessMessages();
}

void TfrmInit::tmrControlTimer() {
  tmrControl->stop();
  SetBar(pb->maximum());
  lbl->setText(QStringLiteral("系统正在启动,请稍候..."));
  TApplication::ProcessMessages();
  if (m_loadOk) {
    Application.ShowMainForm = true;
    done(mrOk);
  } else {
    done(mrCancel);
  }
}

intptr_t TfrmInit::WndProc(const plat::WinMessage& message) {
  // The updater's notification is swallowed; nothing else is handled here.
  if (message.msg == plat::WM_UPGRADE_NOTIFY) return 0;
  return 0;
}

void TfrmInit::done(int result) {
  m_closed = true;
  for (QTimer* timer : {tmr, tmrUpgrade, tmrControl}) timer->stop();
  FormClose();
  TfrmBaseForm::done(result);
}
