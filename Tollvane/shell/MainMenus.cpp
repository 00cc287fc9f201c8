// The main window's menus: the settings menu behind the caption's settings button, the hidden
// main menu and the pending list's popup, with their handlers.
#include "FrmMain.h"

#include <QCursor>

#include "Application.h"
#include "BaseInfo.h"
#include "Config.h"
#include "FrmAbout.h"
#include "MainControls.h"
#include "Frmhxset.h"
#include "UpdateCheck.h"

using namespace mainui;

void TfrmMain::BuildMenus() {
  pmHome = new QMenu(this);
  pmHome->addAction(QStringLiteral("注册账号"));
  pmHome->addAction(QStringLiteral("常见问题"));
  QAction* N25 = pmHome->addAction(QStringLiteral("系统配置"));
  connect(N25, &QAction::triggered, this, [this] { Guard([this] { N25Click(); }); });
  connect(btnLite, &TMyButton::clicked, this, [this](TMyButton*) { Guard([this] { N25Click(); }); });
  pdfItem = pmHome->addAction(QStringLiteral("PDF上传设置"));
  pdfItem->setVisible(false);
  connect(pdfItem, &QAction::triggered, this, [this] { Guard([this] { pdfItemClick(); }); });
  QAction* N33 = pmHome->addAction(QStringLiteral("检测更新"));
  connect(N33, &QAction::triggered, this, [this] {
    Guard([this] { shell::RunMenuUpdateCheck(m_ctx, this, m_window.Handle()); });
  });
  QAction* N22 = pmHome->addAction(QStringLiteral("关于我们"));
  connect(N22, &QAction::triggered, this, [this] {
    try {
      // Owned by the main window; each use replaces the last one.
      auto* about = new TfrmAbout(this, m_ctx, m_caption);
      about->exec();
    } catch (...) {
      ShowInfo("关于窗口异常");
    }
  });
  MainMenu1 = new QMenu(this);
  NPLKP = MainMenu1->addAction(QStringLiteral("批量开票"));
  NPLKP->setVisible(false);
  QAction* N3 = MainMenu1->addAction(QStringLiteral("系统设置"));
  N3->setVisible(false);
  connect(N3, &QAction::triggered, this, [this] { Guard([this] { N3Click(); }); });
  QAction* N6 = MainMenu1->addAction(QStringLiteral("退出"));
  N6->setVisible(false);
  connect(N6, &QAction::triggered, this, [this] { Guard([this] { N6Click(); }); });
  pmList = new QMenu(this);
  mmiLook = pmList->addAction(QStringLiteral("查看详细"));
  N21 = pmHome->addAction(QStringLiteral("退出登录"));
  connect(btnset, &TMyButton::clicked, this, [this](TMyButton*) { pmHome->popup(QCursor::pos()); });
}

void TfrmMain::N6Click() {
  if (m_ctx.m_busy) {
    shell::ShowMessage("开票过程中请不要退出系统");
    return;
  }
  close();
}

void TfrmMain::N25Click() {
  tmcheckKPSoft->stop();
  CheckSKPSettings(true, true);
  const std::string keyno = m_ctx.m_keyno.get();
  if (m_ctx.m_keytype.get() == "0") {
    lblKeyNo2->setText(Q("税控盘" + keyno));
    pdfItem->setVisible(false);
  } else {
    lblKeyNo2->setText(Q("金税盘" + keyno));
    tmcheckKPSoft->start();
    if (m_ctx.m_upload_pdf == 1) pdfItem->setVisible(true);
  }
  SetWindowCaption(lblKeyNo2->text().toStdString());
}

void TfrmMain::pdfItemClick() { tdkui::ShowPdfSettingsDialog(m_ctx, this); }

void TfrmMain::N3Click() {
  try {
    tdkui::ShowScanTimeDialog(m_ctx, this);
  } catch (...) {
    shell::ShowMessage("系统设置窗口出现异常！");
  }
}
