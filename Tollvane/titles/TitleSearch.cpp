/*
 * Shows the titles a search found, building the rows in FormShow from `text` according to `mode`.
 * Each row keeps its full title record in hidden column 4. "填充", Enter and the "查看详细" menu all
 * read that record through SelectedRecord. A successful fill hides the window. A failed one shows
 * an error, unless the fill already showed its own notice.
 */
#include "TitleSearch.h"

#include <QHeaderView>
#include <QKeyEvent>

#include "AppContext.h"
#include "BaseInfo.h"
#include "ButtonSkin.h"
#include "GridLines.h"
#include "TitleFill.h"
#include "TitleInfo.h"
#include "TitleRecord.h"

namespace {
// The window has a fixed client size and only the system menu icon, and a missing skin picture
// does not stop it.
TFormDesign Design() {
  TFormDesign d;
  d.caption = "云抬头搜索";
  d.clientWidth = 423;
  d.clientHeight = 413;
  d.borderIcons = biSystemMenu;
  d.tolerateMissingPictures = true;
  return d;
}
}  // namespace

TfrmYunTitleList::TfrmYunTitleList(AppContext& ctx, QWidget* owner) : TfrmBaseForm(owner, Design()), ctx_(ctx) {
  setObjectName("frmYunTitleList");
  m_style = 2;
  if (baseForm_btnClose) baseForm_btnClose->setToolTip(QStringLiteral("关闭进入主界面"));
  lblXZ = new QLabel(QStringLiteral("请选择发票抬头开票："), this);
  lblXZ->setGeometry(12, 40, 150, 30);
  // As wide as its text, so "填充" follows it.
  lblXZ->adjustSize();
  // The label is widened by 6 pixels, and the height that adjustSize changed is set back to 30.
  lblXZ->resize(lblXZ->width() + 6, 30);
  btnConfirm = new TMyButton(this);
  btnConfirm->setObjectName("btnConfirm");
  btnConfirm->SetText("填充");
  btnConfirm->setGeometry(162, 40, 80, 30);
  btnConfirm->SetTextAlign(alTextOnRight);
  // A skinning failure is ignored, so the button still works with its default look.
  try {
    ui::SkinButton(*btnConfirm, 0);
  } catch (const std::exception&) {
  }
  lvTitleList = new QTreeWidget(this);
  lvTitleList->setObjectName("lvTitleList");
  lvTitleList->setGeometry(8, 78, 407, 327);
  // Column 0 is a narrow spacer and column 1 the title. Columns 2 to 4 (bank, address, record) are
  // hidden, and SelectedRecord reads column 4.
  lvTitleList->setColumnCount(5);
  lvTitleList->setHeaderLabels({"", QStringLiteral("抬头"), QStringLiteral("银行账号"), QStringLiteral("地址电话"),
                                "XmlTitle"});
  lvTitleList->setRootIsDecorated(false);
  lvTitleList->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvTitleList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvTitleList->header()->setSectionsClickable(false);
  lvTitleList->setColumnWidth(0, 18);
  lvTitleList->setColumnWidth(1, 360);
  for (int c = 2; c <= 4; ++c) lvTitleList->setColumnHidden(c, true);
  titles::ShowGridLines(lvTitleList);
  lvTitleList->headerItem()->setTextAlignment(1, Qt::AlignCenter);
  // The filter catches Return and Enter on the list before the tree handles them.
  lvTitleList->installEventFilter(this);
  pmDel = new QMenu(this);
  pmDel->setObjectName("pmDel");
  mmiLook = pmDel->addAction(QStringLiteral("查看详细"));
  mmiLook->setObjectName("mmiLook");
  lvTitleList->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(lvTitleList, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { pmDel->popup(lvTitleList->viewport()->mapToGlobal(p)); });
  connect(mmiLook, &QAction::triggered, this, [this] { mmiLookClick(); });
  connect(btnConfirm, &TMyButton::clicked, this, [this] { btnConfirmClick(); });
}

void TfrmYunTitleList::AddRow(const std::string& name, const std::string& bank, const std::string& address,
                              const std::string& record) {
  auto* item = new QTreeWidgetItem(lvTitleList);
  item->setText(1, QString::fromStdString(name));
  item->setText(2, QString::fromStdString(bank));
  item->setText(3, QString::fromStdString(address));
  item->setText(4, QString::fromStdString(record));
  item->setTextAlignment(1, Qt::AlignCenter);
  // Sets the row height to 30 pixels.
  item->setSizeHint(0, QSize(18, 30));
}

void TfrmYunTitleList::FormShow() {
  // The detail menu entry appears only when ctx_.m_setcopy is set.
  mmiLook->setVisible(ctx_.m_setcopy);
  // The button is placed right after the label on every show.
  btnConfirm->move(lblXZ->x() + lblXZ->width(), btnConfirm->y());
  lvTitleList->clear();
  // In local mode, rows carry only the name and the record, with bank and address left empty. In
  // cloud mode, the record is rebuilt by TitleRecordText without a send time. Empty cloud text
  // lists nothing.
  if (mode) {
    for (const auto& [name, record] : titles::ReadSearchItems(text)) AddRow(name, "", "", record);
  } else if (!text.empty()) {
    for (const auto& t : titles::ReadSearchReply(text))
      AddRow(t.name, t.bankAccount, t.addressPhone, titles::TitleRecordText(t));
  }
  // The first row is made current, so Enter or "填充" works at once.
  if (lvTitleList->topLevelItemCount() > 0) lvTitleList->setCurrentItem(lvTitleList->topLevelItem(0));
}

std::string TfrmYunTitleList::SelectedRecord() const {
  QTreeWidgetItem* item = lvTitleList->currentItem();
  // A current item can be unselected, so both conditions must hold.
  if (!item || !item->isSelected()) return {};
  return item->text(4).toStdString();
}

void TfrmYunTitleList::btnConfirmClick() {
  const std::string record = SelectedRecord();
  if (record.empty()) return;
  std::string error;
  bool noticeShown = false;
  // Any result other than 0 is a failure, and noticeShown prevents a second message.
  if (titles::FillTitleRecord(ctx_, record, error, &noticeShown) != 0) {
    if (!noticeShown) ShowError(titles::FillFailureText(error));
    return;
  }
  hide();
}

void TfrmYunTitleList::lvTitleListKeyPress(int key) {
  // 13 is the key code that eventFilter passes for Return and Enter.
  if (key == 13) btnConfirmClick();
}

void TfrmYunTitleList::mmiLookClick() {
  const std::string record = SelectedRecord();
  if (record.empty()) return;
  OpenTitleInfo(ctx_, this, record, true);
}

bool TfrmYunTitleList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lvTitleList && event->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(event);
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      lvTitleListKeyPress(13);
      // Returning true consumes the key so the tree does not act on it too.
      return true;
    }
  }
  return TfrmBaseForm::eventFilter(watched, event);
}
