// The main window's menus: the settings menu behind the caption's settings button, the hidden
// main menu and the pending list's popup, with their handlers.
#include "FrmMain.h"

#include <QCursor>
#include <QDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>
#include <QVBoxLayout>

#include "Application.h"
#include "BaseInfo.h"
#include "Config.h"
#include "FrmAbout.h"
#include "MainControls.h"
#include "Frmhxset.h"
#include "CardSearch.h"
#include "Pictures.h"
#include "QrPoster.h"
#include "SharedTexts.h"
#include "UpdateCheck.h"
#include "Usage.h"

using namespace mainui;

namespace {

// The settings menu is owner-drawn: every item goes through the window's UserPopupDrawItem.
class OwnerDrawnMenuStyle : public QProxyStyle {
 public:
  // Keeps the window so drawing can be handed to it.
  explicit OwnerDrawnMenuStyle(TfrmMain* window) : window_(window) {}
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    // Only non-separator menu items go to the window. Separators and every other element fall
    // through to the base style below.
    if (element == CE_MenuItem) {
      if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
        if (item->menuItemType != QStyleOptionMenuItem::Separator) {
          // The highlight follows State_Selected, so the item under the mouse is drawn selected by
          // UserPopupDrawItem.
          window_->UserPopupDrawItem(*painter, item->rect, item->text, item->state & State_Selected);
          return;
        }
      }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }

 private:
  TfrmMain* window_;
};

// A label that runs its handler when clicked.
class ClickLabel : public QLabel {
 public:
  // An empty onClick makes clicks do nothing; mouseReleaseEvent checks for it.
  ClickLabel(const QString& text, QWidget* parent, std::function<void()> onClick)
      : QLabel(text, parent), onClick_(std::move(onClick)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Acts on release, not on press, and only for the left button.
    if (event->button() == Qt::LeftButton && onClick_) onClick_();
  }

 private:
  std::function<void()> onClick_;
};

// Returns the same action so it can wrap addAction inline.
QAction* Named(QAction* action, const char* name) {
  action->setObjectName(QString::fromLatin1(name));
  return action;
}

}  // namespace

// btnLite, btnquery, btnset and pnl_zdkp_main must already exist: this connects to the buttons and
// parents the link labels to the panel.
void TfrmMain::BuildMenus() {
  pmHome = new QMenu(this);
  pmHome->setObjectName(QStringLiteral("pmHome"));
  // The menu does not own a style it is given: parented to the menu, it goes with it.
  auto* ownerDrawn = new OwnerDrawnMenuStyle(this);
  ownerDrawn->setParent(pmHome);
  pmHome->setStyle(ownerDrawn);
  // Most handlers run inside Guard. The N22, N20 and btnset handlers are connected without it.
  N23 = Named(pmHome->addAction(QStringLiteral("注册账号")), "N23");
  N24 = Named(pmHome->addAction(QStringLiteral("常见问题")), "N24");
  connect(N23, &QAction::triggered, this, [this] { Guard([this] { N23Click(); }); });
  connect(N24, &QAction::triggered, this, [this] { Guard([this] { N24Click(); }); });
  QAction* N25 = Named(pmHome->addAction(QStringLiteral("系统配置")), "N25");
  connect(N25, &QAction::triggered, this, [this] { Guard([this] { N25Click(); }); });
  // The btnLite button and the N25 item share N25Click.
  connect(btnLite, &TMyButton::clicked, this, [this](TMyButton*) { Guard([this] { N25Click(); }); });
  pdfItem = Named(pmHome->addAction(QStringLiteral("PDF上传设置")), "pdfItem");
  // Starts hidden. N25Click shows it only for a key type other than "0" with m_upload_pdf equal to
  // 1.
  pdfItem->setVisible(false);
  connect(pdfItem, &QAction::triggered, this, [this] { Guard([this] { pdfItemClick(); }); });
  QAction* N33 = Named(pmHome->addAction(QStringLiteral("检测更新")), "N33");
  connect(N33, &QAction::triggered, this, [this] {
    // The fetch and the prompt run on the calling UI thread inside Guard.
    Guard([this] { shell::RunMenuUpdateCheck(m_ctx, this, m_window.Handle()); });
  });
  QAction* N22 = Named(pmHome->addAction(QStringLiteral("关于我们")), "N22");
  connect(N22, &QAction::triggered, this, [this] { N22Click(); });
  MainMenu1 = new QMenu(this);
  MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
  NPLKP = Named(MainMenu1->addAction(QStringLiteral("批量开票")), "NPLKP");
  // No handler is connected to this item here.
  NPLKP->setVisible(false);
  QAction* N3 = Named(MainMenu1->addAction(QStringLiteral("系统设置")), "N3");
  N3->setVisible(false);
  connect(N3, &QAction::triggered, this, [this] { Guard([this] { N3Click(); }); });
  QAction* N6 = Named(MainMenu1->addAction(QStringLiteral("退出")), "N6");
  N6->setVisible(false);
  connect(N6, &QAction::triggered, this, [this] { Guard([this] { N6Click(); }); });
  // The title fill of the main menu and of the hidden tool bar: the identity-card search.
  auto* titleMenu = new QMenu(QStringLiteral("抬头填充"), MainMenu1);
  // addMenu returns the submenu's action, so hiding N2 hides the whole submenu entry.
  N2 = Named(MainMenu1->addMenu(titleMenu), "N2");
  N2->setVisible(false);
  N4 = Named(titleMenu->addAction(QStringLiteral("身份证填充")), "N4");
  connect(N4, &QAction::triggered, this, [this] { Guard([this] { N4Click(); }); });
  // The popup of ToolButton6; its one item runs the same card search as N4.
  pmSFZ = new QMenu(this);
  pmSFZ->setObjectName(QStringLiteral("pmSFZ"));
  MenuItem1 = Named(pmSFZ->addAction(QStringLiteral("身份证填充")), "MenuItem1");
  connect(MenuItem1, &QAction::triggered, this, [this] { Guard([this] { MenuItem1Click(); }); });
  pmHelp = new QMenu(this);
  pmHelp->setObjectName(QStringLiteral("pmHelp"));
  N20 = Named(pmHelp->addAction(QStringLiteral("关于")), "N20");
  connect(N20, &QAction::triggered, this, [this] { N20Click(); });
  // Named by no control: reached only as an action of the window.
  N36 = Named(new QAction(QStringLiteral("购买扫描枪"), this), "N36");
  connect(N36, &QAction::triggered, this, [this] { Guard([this] { N36Click(); }); });

  // The hidden tool bar (Panel2) and the hidden link labels.
  Panel2 = MakePanel(this, "Panel2", QRect(0, 30, 350, 30));
  Panel2->hide();
  // The lefts 0, 95 and 180 with widths 90, 80 and 60 leave 5-pixel gaps (0+90=90, then 95;
  // 95+80=175, then 180).
  ToolButton1 = MakeButton(Panel2, "ToolButton1", "收银员绑定", QRect(0, 0, 90, 28));
  ToolButton6 = MakeButton(Panel2, "ToolButton6", "抬头填充", QRect(95, 0, 80, 28));
  ToolButton5 = MakeButton(Panel2, "ToolButton5", "帮助", QRect(180, 0, 60, 28));
  connect(ToolButton1, &TMyButton::clicked, this, [this](TMyButton*) { Guard([this] { ToolButton1Click(); }); });
  connect(ToolButton5, &TMyButton::clicked, this, [this](TMyButton*) { Guard([this] { ToolButton5Click(); }); });
  connect(ToolButton6, &TMyButton::clicked, this, [this](TMyButton*) { Guard([this] { ToolButton6Click(); }); });
  // Both labels sit on pnl_zdkp_main and start hidden.
  lblQuery = new ClickLabel(QStringLiteral("前往查询"), pnl_zdkp_main, [this] { Guard([this] { lblQueryClick(); }); });
  lblQuery->setObjectName(QStringLiteral("lblQuery"));
  lblQuery->setGeometry(240, 200, 80, 24);
  lblQuery->hide();
  lblGG = new ClickLabel(QStringLiteral("戳我购买优惠扫描枪！！！"), pnl_zdkp_main, [this] { Guard([this] { lblGGClick(); }); });
  lblGG->setObjectName(QStringLiteral("lblGG"));
  lblGG->setGeometry(10, 340, 330, 24);
  lblGG->hide();
  connect(btnquery, &TMyButton::clicked, this, [this](TMyButton*) { Guard([this] { btnqueryClick(); }); });
  // Added after the other pmHome items, so it is the last entry. No handler is connected to it
  // here.
  N21 = Named(pmHome->addAction(QStringLiteral("退出登录")), "N21");
  connect(btnset, &TMyButton::clicked, this, [this](TMyButton*) { btnsetClick(); });
}

// Opens at the mouse pointer, not at the button.
void TfrmMain::btnsetClick() { pmHome->popup(QCursor::pos()); }

// Fills the whole item rect and offsets the caption 30 pixels right and 1 pixel down. For example,
// rect (0,20,150,22) gives a text rect of (30,21,120,21).
void TfrmMain::UserPopupDrawItem(QPainter& canvas, const QRect& rect, const QString& caption, bool selected) {
  // Saving and restoring keeps the style's painter state intact for the items drawn after this
  // one.
  canvas.save();
  canvas.fillRect(rect, selected ? QColor(ui::VclColor(7979520)) : QColor(ui::VclColor(16777215)));
  canvas.setPen(selected ? Qt::white : Qt::black);
  // No format flags: the caption from the top-left point, one line.
  const QRect textRect(rect.left() + 30, rect.top() + 1, rect.width() - 30, rect.height() - 1);
  canvas.drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, caption);
  canvas.restore();
}

// ---- links ----

void TfrmMain::btnqueryClick() { OpenRecordPage(m_ctx, "003"); }

// Opens the same page as btnquery with "003"; btnZdkp_OK passes an empty code instead.
void TfrmMain::lblQueryClick() { OpenRecordPage(m_ctx, "003"); }

void TfrmMain::btnZdkp_OKClick() { OpenRecordPage(m_ctx, ""); }

void TfrmMain::N23Click() { OpenRegisterPage(m_ctx); }

void TfrmMain::N24Click() { OpenHelpPage(m_ctx); }

// lblGG and N36 open the same link, with "2" and "1".
void TfrmMain::lblGGClick() { OpenScannerShopLink(m_ctx, "2"); }

void TfrmMain::N36Click() { OpenScannerShopLink(m_ctx, "1"); }

// ---- windows ----

void TfrmMain::N22Click() {
  // Any exception from building or running the dialog becomes a message here.
  try {
    // Owned by the main window; each use replaces the last one.
    auto* about = new TfrmAbout(this, m_ctx, m_caption);
    about->exec();
  } catch (...) {
    ShowInfo("关于窗口异常");
  }
}

void TfrmMain::N20Click() {
  // No handler for failures here: what the dialog throws reaches the program's handler.
  auto* about = new TfrmAbout(this, m_ctx, m_caption);
  about->exec();
}

void TfrmMain::N4Click() { ::OpenCardSearch(m_ctx, this); }

// The same card search as N4, reached through pmSFZ.
void TfrmMain::MenuItem1Click() { ::OpenCardSearch(m_ctx, this); }

void TfrmMain::ToolButton5Click() { pmHelp->popup(QCursor::pos()); }

void TfrmMain::ToolButton6Click() { pmSFZ->popup(QCursor::pos()); }

// The usage event is sent before the dialog opens. The dialog lives on the stack, so its layout
// and labels go with it when exec returns.
void TfrmMain::ToolButton1Click() {
  // The cashier-binding QR code: the personal binding page the login prepared.
  SendUsageEvent("06");
  QDialog dialog(this);
  dialog.setObjectName(QStringLiteral("frmBindQr"));
  dialog.setWindowTitle(QStringLiteral("收银员绑定二维码"));
  auto* layout = new QVBoxLayout(&dialog);
  auto* picture = new QLabel(&dialog);
  picture->setObjectName(QStringLiteral("imgBindQr"));
  if (auto qr = titles::RenderQrBitmap(m_ctx.m_bindUrl.get())) {
    // Scaled six times in each direction. For example, a 33×33 bitmap becomes 198×198.
    picture->setPixmap(QPixmap::fromImage(qr->scaled(qr->width() * 6, qr->height() * 6)));
  } else {
    // When no bitmap comes back, the label shows a login prompt instead.
    picture->setText(QStringLiteral("请先登录"));
  }
  layout->addWidget(picture, 0, Qt::AlignCenter);
  layout->addWidget(new QLabel(QStringLiteral("收银员使用微信扫描上方二维码完成绑定"), &dialog), 0, Qt::AlignCenter);
  dialog.exec();
}

void TfrmMain::N6Click() {
  // While m_busy is set, the window is not closed.
  if (m_ctx.m_busy) {
    shell::ShowMessage("开票过程中请不要退出系统");
    return;
  }
  close();
}

void TfrmMain::N25Click() {
  // The timer is stopped before the settings check. It is restarted only for a key type other than
  // "0".
  tmcheckKPSoft->stop();
  CheckSKPSettings(true, true);
  const std::string keyno = m_ctx.m_keyno.get();
  if (m_ctx.m_keytype.get() == "0") {
    lblKeyNo2->setText(Q("税控盘" + keyno));
    pdfItem->setVisible(false);
  } else {
    lblKeyNo2->setText(Q("金税盘" + keyno));
    tmcheckKPSoft->start();
    // For any other m_upload_pdf value, pdfItem keeps its current visibility.
    if (m_ctx.m_upload_pdf == 1) pdfItem->setVisible(true);
  }
  // The caption gets the label's text, so it carries the key-type word and the key number.
  SetWindowCaption(lblKeyNo2->text().toStdString());
}

void TfrmMain::pdfItemClick() { tdkui::ShowPdfSettingsDialog(m_ctx, this); }

void TfrmMain::N3Click() {
  try {
    // Any exception from the dialog becomes a message here.
    tdkui::ShowScanTimeDialog(m_ctx, this);
  } catch (...) {
    shell::ShowMessage("系统设置窗口出现异常！");
  }
}
