// The main window's tray icon and its menu.
#include "FrmMain.h"

#include <QPainter>
#include <QPixmap>

#include "MainControls.h"
#include "Pictures.h"
#include "SharedTexts.h"

using namespace mainui;

namespace {

// The program's own picture from the images folder.
QIcon TrayPicture(const std::string& appPath) {
  // appPath is joined as is, so it must end with a separator. For example, "/opt/tv/" gives
  // "/opt/tv/images/tollvane.png".
  return QIcon(QString::fromStdString(appPath + "images/tollvane.png"));
}

}  // namespace

void TfrmMain::BuildTray() {
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  N14 = PopupMenu1->addAction(QStringLiteral("启动服务"));
  N14->setObjectName(QStringLiteral("N14"));
  N15 = PopupMenu1->addAction(QStringLiteral("停止服务"));
  N15->setObjectName(QStringLiteral("N15"));
  N14->setVisible(false);
  N15->setVisible(false);
  N8 = PopupMenu1->addAction(QStringLiteral("显示主界面"));
  N8->setObjectName(QStringLiteral("N8"));
  N7 = PopupMenu1->addAction(QStringLiteral("退出"));
  N7->setObjectName(QStringLiteral("N7"));
  connect(N14, &QAction::triggered, this, [this] { Guard([this] { N14Click(); }); });
  connect(N15, &QAction::triggered, this, [this] { Guard([this] { N15Click(); }); });
  connect(N8, &QAction::triggered, this, [this] { Guard([this] { N8Click(); }); });
  connect(N7, &QAction::triggered, this, [this] { Guard([this] { N7Click(); }); });

  TrayIcon1 = new QSystemTrayIcon(TrayPicture(m_ctx.m_appPath), this);
  // The window takes the tray's icon, so both show the same picture.
  setWindowIcon(TrayIcon1->icon());
  TrayIcon1->setToolTip(Q(tv::kProgramTitle));
  TrayIcon1->setContextMenu(PopupMenu1);
  connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Only a double-click acts here; the context menu comes from setContextMenu.
    if (reason == QSystemTrayIcon::DoubleClick) Guard([this] { TrayIcon1DblClick(); });
  });
}

// After the start handler, N14 is disabled and N15 enabled; N15Click does the reverse.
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
  // Does nothing until a token exists; after that it takes the double-click path.
  if (m_ctx.m_token.get().empty()) return;
  TrayIcon1DblClick();
}

void TfrmMain::TrayIcon1DblClick() {
  // Does nothing before m_started. After that, each call sets m_fromTray, resets the caption and
  // flips visibility.
  if (!m_ctx.m_started) return;
  m_ctx.m_fromTray = true;
  SetWindowCaption(tv::kProgramTitle);
  if (isVisible()) {
    hide();
  } else {
    show();
  }
}
