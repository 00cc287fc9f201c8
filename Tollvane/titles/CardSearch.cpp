/*
 * Searches the cloud for the invoice titles stored under an identity-card number and fills one of
 * them into the invoice. TfrmInputTitle::btnOKClick trims the number, queries BrInvoice, and
 * parses the reply into `titles`, a map keyed by title number. One title is filled at once;
 * several go to a TfrmWXTitleList run through `runChooser`. The chooser lists each readable title,
 * keeps the picked key in `chosen`, and closes as Accepted. Enter in either window acts as its
 * button, and outcomes go to `lblTips` and message boxes.
 */
#include "CardSearch.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QTimer>

#include "AppContext.h"
#include "BrInvoice.h"
#include "BrMakeDZFPSKP.h"
#include "ButtonSkin.h"
#include "Common.h"
#include "GridLines.h"
#include "TitleRecord.h"
#include "TitleServices.h"

namespace {

// Both dialogs use a fixed client size and show only the system menu; pictures that fail to load
// are tolerated rather than stopping the window.
TFormDesign Design(const char* caption, int w, int h) {
  TFormDesign d;
  d.caption = caption;
  d.clientWidth = w;
  d.clientHeight = h;
  d.borderIcons = biSystemMenu;
  d.tolerateMissingPictures = true;
  return d;
}

// The caption sits right of the picture. A skin that throws std::exception is ignored, so the
// button keeps its plain look and the dialog still opens.
void Skin(TMyButton* b) {
  b->SetTextAlign(alTextOnRight);
  try {
    ui::SkinButton(*b, 0);
  } catch (const std::exception&) {
  }
}

// Both the main Return key and the keypad Enter count. The type check comes first, so the cast to
// QKeyEvent happens only for key presses.
bool IsEnter(QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  const int k = static_cast<QKeyEvent*>(event)->key();
  return k == Qt::Key_Return || k == Qt::Key_Enter;
}

}  // namespace

// Widgets are placed by absolute geometry. The default runChooser maps every result but Accepted
// to 0, which btnOKClick then rejects as a wrong choice.
TfrmInputTitle::TfrmInputTitle(AppContext& ctx, QWidget* owner)
    : TfrmBaseForm(owner, Design("搜索身份证号码开票", 596, 485)), ctx_(ctx) {
  setObjectName("frmInputTitle");
  m_style = 2;
  auto* label = new QLabel(QStringLiteral("身份证号码:"), this);
  label->setGeometry(40, 120, 110, 34);
  edtSFZ = new QLineEdit(this);
  edtSFZ->setObjectName("edtSFZ");
  edtSFZ->setFont(ui::DesignFont("宋体", 20));
  edtSFZ->setGeometry(150, 120, 320, 34);
  btnOK = new TMyButton(this);
  btnOK->setObjectName("btnOK");
  btnOK->SetText("搜索开票");
  btnOK->setGeometry(240, 200, 120, 36);
  Skin(btnOK);
  lblTips = new QLabel(this);
  lblTips->setObjectName("lblTips");
  lblTips->setGeometry(40, 260, 520, 28);
  connect(btnOK, &TMyButton::clicked, this, [this] { btnOKClick(); });
  runChooser = [](TfrmWXTitleList& chooser) {
    return chooser.exec() == QDialog::Accepted ? chooser.chosen : 0;
  };
}

// Focus is set through a zero-delay timer so it lands after the form has finished showing; the
// lambda captures the edit pointer by value.
void TfrmInputTitle::FormShow() { QTimer::singleShot(0, edtSFZ, [e = edtSFZ] { e->setFocus(); }); }

// Enter starts the search and is consumed; every other key goes on to the base form.
void TfrmInputTitle::FormKeyDown(QKeyEvent* event) {
  if (IsEnter(event)) {
    btnOKClick();
    return;
  }
  TfrmBaseForm::FormKeyDown(event);
}

void TfrmInputTitle::btnOKClick() {
  lblTips->clear();
  const std::string number = TrimText(edtSFZ->text().toStdString());
  if (number.empty()) {
    titles::ShowMessage("身份证号码不能为空！");
    return;
  }
  BrInvoice invoice(ctx_);
  std::string reply;
  // A result of 9003 is retried exactly once with the same arguments; the second result is final,
  // whatever it is.
  int r = invoice.GetHeaderByTaxNoAndCardId(ctx_.m_nsrsbh.get(), number, reply);
  if (r == 9003) r = invoice.GetHeaderByTaxNoAndCardId(ctx_.m_nsrsbh.get(), number, reply);
  if (r != 0) {
    const std::string text = "抬头信息查找失败！" + invoice.GetErrorMsg();
    lblTips->setText(QString::fromStdString(text));
    titles::ShowMessage(text);
    return;
  }
  // Cleared before parsing, so titles from an earlier search cannot survive a failed or shorter
  // reply.
  titles.clear();
  std::string error;
  // A reply that cannot be read is reported only in lblTips, without a message box.
  if (!titles::ReadCardReply(reply, titles, error)) {
    lblTips->setText(QString::fromStdString(error));
    return;
  }
  if (titles.empty()) {
    titles::ShowMessage("抬头信息查找失败！");
    return;
  }
  // A single title is filled without showing the chooser. A nonzero f appends the maker's own
  // error text.
  if (titles.size() == 1) {
    BrMakeDZFPSKP maker(ctx_);
    const int f = maker.FillScannedTitle(titles[1]);
    lblTips->setText(f == 0 ? QStringLiteral("抬头填充成功")
                            : QStringLiteral("抬头填充失败!") + QString::fromStdString(maker.GetErrorMsg()));
    return;
  }
  // If building or running the chooser throws std::exception, the message is shown and nothing is
  // filled.
  int chosen = 0;
  try {
    TfrmWXTitleList chooser;
    chooser.titles = titles;
    chosen = runChooser(chooser);
  } catch (const std::exception&) {
    titles::ShowMessage("抬头列表窗口创建失败！");
    return;
  }
  // The choice must be a key present in titles. A cancelled chooser gives 0, which ends here with
  // "选择抬头错误！".
  if (chosen < 1 || !titles.count(chosen)) {
    titles::ShowMessage("选择抬头错误！");
    lblTips->setText(QStringLiteral("选择抬头错误！"));
    return;
  }
  BrMakeDZFPSKP maker(ctx_);
  const int f = maker.FillScannedTitle(titles[chosen]);
  lblTips->setText(f == 0 ? QStringLiteral("抬头填充成功")
                          : QStringLiteral("自抬头填充失败!") + QString::fromStdString(maker.GetErrorMsg()));
}

// Column 0 is narrow and keeps the title key in Qt::UserRole; columns 1–4 show name, bank, account
// and address plus telephone. Header clicks are off and the event filter is installed to catch
// Enter on the list.
TfrmWXTitleList::TfrmWXTitleList(QWidget* owner) : TfrmBaseForm(owner, Design("选择抬头", 538, 436)) {
  setObjectName("frmWXTitleList");
  lblXZ = new QLabel(QStringLiteral("请选择发票抬头开票："), this);
  lblXZ->setGeometry(12, 40, 150, 30);
  btnConfirm = new TMyButton(this);
  btnConfirm->setObjectName("btnConfirm");
  btnConfirm->SetText("填充");
  btnConfirm->setGeometry(170, 40, 80, 30);
  Skin(btnConfirm);
  lvTitleList = new QTreeWidget(this);
  lvTitleList->setObjectName("lvTitleList");
  lvTitleList->setGeometry(8, 78, 522, 350);
  lvTitleList->setColumnCount(6);
  lvTitleList->setHeaderLabels({"", QStringLiteral("抬头"), QStringLiteral("开户行"), QStringLiteral("银行帐号"),
                                QStringLiteral("地址电话"), ""});
  lvTitleList->setRootIsDecorated(false);
  lvTitleList->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvTitleList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvTitleList->header()->setSectionsClickable(false);
  const int widths[] = {18, 160, 100, 120, 100, 100};
  for (int c = 0; c < 6; ++c) lvTitleList->setColumnWidth(c, widths[c]);
  titles::ShowGridLines(lvTitleList);
  lvTitleList->installEventFilter(this);
  connect(btnConfirm, &TMyButton::clicked, this, [this] { btnConfirmClick(); });
}

// The list is rebuilt from titles each time it is shown. Entries that ReadCardTitle rejects are
// skipped, so the list can have fewer rows than the map. The first row is made current so Enter
// can confirm without a click.
void TfrmWXTitleList::FormShow() {
  lvTitleList->clear();
  for (const auto& [number, text] : titles) {
    titles::CardTitle t;
    if (!titles::ReadCardTitle(text, t)) continue;
    auto* item = new QTreeWidgetItem(lvTitleList);
    item->setText(1, QString::fromStdString(t.name));
    item->setText(2, QString::fromStdString(t.bankName));
    item->setText(3, QString::fromStdString(t.bankAccount));
    item->setText(4, QString::fromStdString(t.address + t.telephone));
    item->setData(0, Qt::UserRole, number);
    for (int c = 1; c <= 3; ++c) item->setTextAlignment(c, Qt::AlignCenter);
  }
  if (lvTitleList->topLevelItemCount() > 0) lvTitleList->setCurrentItem(lvTitleList->topLevelItem(0));
}

// Needs a current row that is also selected; otherwise nothing happens and the dialog stays open.
// done(Accepted) ends exec() in the caller.
void TfrmWXTitleList::btnConfirmClick() {
  QTreeWidgetItem* item = lvTitleList->currentItem();
  if (!item || !item->isSelected()) return;
  chosen = item->data(0, Qt::UserRole).toInt();
  done(QDialog::Accepted);
}

// Only the value 13 confirms; eventFilter passes 13 for Return and Enter.
void TfrmWXTitleList::lvTitleListKeyPress(int key) {
  if (key == 13) btnConfirmClick();
}

// Enter on the list is consumed here, so the list's own key handling never sees it.
bool TfrmWXTitleList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lvTitleList && IsEnter(event)) {
    lvTitleListKeyPress(13);
    return true;
  }
  return TfrmBaseForm::eventFilter(watched, event);
}

// The form lives on the stack. An exception from building it or from exec() is turned into the
// message box.
void OpenCardSearch(AppContext& ctx, QWidget* owner) {
  try {
    TfrmInputTitle form(ctx, owner);
    form.exec();
  } catch (const std::exception&) {
    titles::ShowMessage("抬头查找窗口出现异常！");
  }
}
