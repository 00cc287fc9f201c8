// The main window's tray icon and its menu.
#include "FrmMain.h"

#include <QPainter>
#include <QPixmap>

#include "MainControls.h"
#include "Pictures.h"
#include "SharedTexts.h"

using namespace mainui;

namespace {

constexpr unsigned kMainColor = 8404992;  // red 0, green 64, blue 128

QIcon TrayPicture() {
  QPixmap pixmap(32, 32);
  pixmap.fill(QColor(ui::VclColor(kMainColor)));
  QPainter painter(&pixmap);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setPixelSize(20);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("T"));
  return QIcon(pixmap);
}

}  // namespace

void TfrmMain::BuildTray() {
  PopupMenu1 = new QMenu(this);
  N14 = PopupMenu1->addAction(QStringLiteral("启动服务"));
  N15 = PopupMenu1->addAction(QStringLiteral("停止服务"));
  N14->setVisible(false);
  N15->setVisible(false);
  N8 = PopupMenu1->addAction(QStringLiteral("显示主界面"));
  N7 = PopupMenu1->addAction(QStringLiteral("退出"));
  connect(N14, &QAction::triggered, this, [this] { Guard([this] { N14Click(); }); });
  connect(N15, &QAction::triggered, this, [this] { Guard([this] { N15Click(); }); });
  connect(N8, &QAction::triggered, this, [this] { Guard([this] { N8Click(); }); });
  connect(N7, &QAction::triggered, this, [this] { Guard([this] { N7Click(); }); });

  TrayIcon1 = new QSystemTrayIcon(TrayPicture(), this);
  TrayIcon1->setToolTip(Q(tv::kProgramTitle));
  TrayIcon1->setContextMenu(PopupMenu1);
  connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) Guard([this] { TrayIcon1DblClick(); });
  });
}

void TfrmMain::N14Click() {
  btnStartServiceClick();
  N14->setEnabled(false);
  N15->setEnabled(true);
}

void TfrmMain::N15Click() {
  btnStopServiceClick();
  N14->setEnabled(true);
  N15->setEnabled(false);
}

void TfrmMain::N7Click() { close(); }

void TfrmMain::N8Click() {
  if (m_ctx.m_token.get().empty()) return;
  TrayIcon1DblClick();
}

void TfrmMain::TrayIcon1DblClick() {
  if (!m_ctx.m_started) return;
  m_ctx.m_fromTray = true;
  SetWindowCaption(tv::kProgramTitle);
  if (isVisible()) {
    hide();
  } else {
    show();
  }
}
