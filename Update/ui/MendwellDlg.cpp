/*
 * The main update dialog, which implements IUpdateView for CUpdateRun. Four rows of icon and text
 * show the step states, the buttons start the run or cancel, and a timer starts the run by itself
 * in restart or auto mode. The dialog owns the engine, its progress window and the run. Run blocks
 * inside CUpdateRun::Run and then closes the dialog with the answer. In auto mode, m_hide keeps
 * the window hidden until RevealWindow clears it.
 */
#include "MendwellDlg.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

#include "ProgressDlg.h"
#include "UiService.h"
#include "UpdaterArt.h"
#include "UpgradeNotify.h"

namespace upd::ui {

CMendwellDlg::CMendwellDlg(const UpgradeSettings& settings, std::filesystem::path appDir, std::string ownName,
                           QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      m_settings(settings) {
  setObjectName("CMendwellDlg");
  setWindowTitle("在线升级");
  setWindowIcon(ProgramIcon());
  QFont f = font();
  f.setPointSize(9);
  setFont(f);
  setFixedSize(DialogUnits(0, 0, 251, 161).size());

  auto* group = new QGroupBox(this);
  group->setGeometry(DialogUnits(3, 0, 241, 139));
  auto* side = new QLabel(this);
  side->setObjectName("bitmap147");
  side->setGeometry(DialogUnits(3, 5, 66, 132));
  side->setPixmap(SidePicture(side->size()));

  auto* intro = new QLabel("请点击“升级”按钮进行系统更新", this);
  intro->setGeometry(DialogUnits(94, 15, 150, 10));

  struct Row {
    int iconY, textY, textW;
    const char* text;
  };
  // The array index is the row number used by SetStep, from kRowFetch (0) to kRowFinish (3). Each
  // text label is given 60 units more than its listed width.
  const Row rows[4] = {{38, 38, 70, "从服务器获取更新信息"},
                       {63, 62, 83, "正在从服务器下载更新文件"},
                       {86, 85, 56, "正在更新本地文件"},
                       {109, 109, 44, "更新完成"}};
  for (int i = 0; i < 4; ++i) {
    auto* icon = new QLabel(this);
    icon->setObjectName(QString("rowIcon%1").arg(i));
    icon->setGeometry(DialogUnits(94, rows[i].iconY - 2, 12, 10));
    icon->setAlignment(Qt::AlignCenter);
    auto* text = new QLabel(rows[i].text, this);
    text->setObjectName(QString("rowText%1").arg(i));
    text->setGeometry(DialogUnits(109, rows[i].textY - 1, rows[i].textW + 60, 10));
    m_rowIcons[static_cast<size_t>(i)] = icon;
    m_rowTexts[static_cast<size_t>(i)] = text;
  }

  m_btnOk = new QPushButton("升级", this);
  m_btnOk->setObjectName("btnUpgrade");
  m_btnOk->setGeometry(DialogUnits(141, 142, 50, 14));
  m_btnOk->setDefault(true);
  m_btnCancel = new QPushButton("取消", this);
  m_btnCancel->setObjectName("btnCancel");
  m_btnCancel->setGeometry(DialogUnits(194, 142, 50, 14));
  m_btnSettings = new QPushButton("设置...", this);
  m_btnSettings->setObjectName("btnSettings");
  m_btnSettings->setGeometry(DialogUnits(3, 142, 50, 14));
  // The settings button is hidden from the start but stays connected, so a click would run the
  // scripts at hand.
  m_btnSettings->hide();

  connect(m_btnOk, &QPushButton::clicked, this, &CMendwellDlg::OnUpgradeClicked);
  connect(m_btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_btnSettings, &QPushButton::clicked, this, &CMendwellDlg::OnSettings);

  // The engine and its progress window live as long as the dialog.
  m_engine = std::make_unique<CUpdateEngine>(std::move(appDir), std::move(ownName));
  m_progressDlg = new CProgressDlg(this);
  m_engine->SetProgress(m_progressDlg);
  // Engine progress is shown only when the run is not automatic.
  m_engine->SetShowProgress(!m_settings.autoRun);
  // The run gets a copy of the settings and holds references to *m_engine and to this dialog as
  // its view.
  m_run = std::make_unique<CUpdateRun>(m_settings, *m_engine, *this);
  for (int i = 0; i < 4; ++i) SetStep(i, kStepIdle);

  m_timer.setSingleShot(true);
  connect(&m_timer, &QTimer::timeout, this, &CMendwellDlg::OnTimer);
  // Restart takes precedence over auto, starting the run after 1000 ms instead of 200 ms. Without
  // either, nothing happens until the user clicks Upgrade.
  if (m_settings.restart) {
    m_timer.start(1000);
  } else if (m_settings.autoRun) {
    m_timer.start(200);
  }
}

CMendwellDlg::~CMendwellDlg() = default;

void CMendwellDlg::Open() {
  if (m_settings.autoRun && m_hide) return;
  show();
}

void CMendwellDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // If the window is shown while it should stay hidden, it is hidden on the next turn of the event
  // loop. m_hide is checked again in case RevealWindow cleared it in the meantime.
  if (m_settings.autoRun && m_hide) QTimer::singleShot(0, this, [this] {
      if (m_hide) hide();
    });
}

void CMendwellDlg::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  if (m_settings.autoRun && m_hide) QTimer::singleShot(0, this, [this] {
      if (m_hide) hide();
    });
}

void CMendwellDlg::closeEvent(QCloseEvent* event) {
  // While a run is going, closing is refused here and in reject, so neither the close button nor
  // Escape or Cancel can end the dialog mid-run.
  if (m_running) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void CMendwellDlg::reject() {
  if (m_running) return;
  QDialog::reject();
}

void CMendwellDlg::OnUpgradeClicked() {
  // In restart mode the timer starts the run, and the button does nothing.
  if (m_settings.restart) return;
  Run();
}

void CMendwellDlg::OnTimer() { Run(); }

void CMendwellDlg::OnSettings() { m_run->RunScriptsAtHand(); }

void CMendwellDlg::Run() {
  if (m_running) return;
  m_running = true;
  // Stopping the timer keeps a run started by a click from being followed by one started by the
  // timer.
  m_timer.stop();
  m_btnOk->setEnabled(false);
  m_btnCancel->setEnabled(false);
  m_btnSettings->setEnabled(false);
  const int answer = m_run->Run();
  done(answer == kAnswerOk ? QDialog::Accepted : QDialog::Rejected);
}

void CMendwellDlg::SetStep(int row, int state) {
  // Rows outside 0..3 are ignored.
  if (row < 0 || row > 3) return;
  const auto r = static_cast<size_t>(row);
  m_states[r] = state;
  // The text is enabled only for running and done. Idle and failed rows are drawn disabled.
  m_rowTexts[r]->setEnabled(state == kStepRunning || state == kStepDone);
  m_rowIcons[r]->setPixmap(StepIcon(state));
  // repaint draws at once instead of queueing, so the change shows even while the blocking run
  // keeps the event loop busy.
  m_rowIcons[r]->repaint();
  m_rowTexts[r]->repaint();
}

void CMendwellDlg::SetCaption(const std::string& caption) { setWindowTitle(QString::fromStdString(caption)); }

void CMendwellDlg::RevealWindow() {
  m_hide = false;
  show();
  raise();
}

int CMendwellDlg::ShowBox(const std::string& text, const std::string& caption, BoxKind kind) {
  plat::BoxRequest request;
  request.text = text;
  request.caption = caption;
  request.style = plat::BoxStyle::System;
  switch (kind) {
    case BoxKind::Warning:
      request.icon = plat::BoxIcon::Warning;
      request.buttons = plat::BoxButtons::Ok;
      break;
    case BoxKind::Information:
      request.icon = plat::BoxIcon::Information;
      request.buttons = plat::BoxButtons::Ok;
      break;
    case BoxKind::WarningOkCancel:
      request.icon = plat::BoxIcon::Warning;
      request.buttons = plat::BoxButtons::OkCancel;
      break;
  }
  // Any answer other than IDOK, including closing the box, becomes kAnswerCancel.
  return plat::UiService::ShowBox(request) == plat::IDOK ? kAnswerOk : kAnswerCancel;
}

void CMendwellDlg::Notify(long long hwnd, int wParam, const std::string& version) {
  SendUpgradeNotify(hwnd, wParam, version);
}

}  // namespace upd::ui
