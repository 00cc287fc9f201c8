/*
 * Builds the fill page: two tabs switched by btnTab1Click, a pending-title list whose rows keep
 * name, remark and the full record in hidden column 4 with a "填充" button in the 操作 cell, a search
 * box and the poster buttons. Rows come in through AddPendingTitle, which hands work from other
 * threads to the page's thread. Rows leave by a successful fill, by the delete menu, or through
 * the delmode-1 removal worker. Each removal drops the button, takes the row, renumbers and
 * rewrites the saved list from Rows(). A fill button finds its row by its current cell, through
 * RowOf, rather than by its tag. A search either filters the local rows by name or asks the cloud,
 * and shows the result in frmYunTitleList.
 */
#include "TitlePage.h"

#include <QApplication>
#include <QFocusEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>
#include <QThread>

#include <algorithm>

#include "AppContext.h"
#include "BaseForm.h"
#include "BaseInfo.h"
#include "BrInvoice.h"
#include "ButtonSkin.h"
#include "Common.h"
#include "GridLines.h"
#include "QrPoster.h"
#include "RunLog.h"
#include "SharedTexts.h"
#include "TitleFill.h"
#include "TitleInfo.h"
#include "TitleSearch.h"
#include "TitleServices.h"

namespace {

// The longer starting hint, set once at construction; edtSearchExit puts back tv::kSearchHint
// instead.
const char kLongHint[] = "请输入抬头名称/身份证号码/手机号码";
// Shared by the tips panel and its children; resizeEvent keeps the list to the left of this width.
constexpr int kTipsWidth = 190;

void Skin(TMyButton* b) {
  b->SetTextAlign(alTextOnRight);
  try {
    ui::SkinButton(*b, 0);
  } catch (const std::exception&) {
  }
}

TMyButton* MakeButton(QWidget* parent, const char* name, const char* caption, QRect geometry) {
  auto* b = new TMyButton(parent);
  b->setObjectName(name);
  b->SetText(caption);
  b->setGeometry(geometry);
  Skin(b);
  return b;
}

// Only the Text role changes, so the box's background and selection colours stay as they were.
void SetGrey(QLineEdit* e, bool grey) {
  QPalette p = e->palette();
  p.setColor(QPalette::Text, grey ? QColor(Qt::gray) : QColor(Qt::black));
  e->setPalette(p);
}

// The search box's two hint texts are grey; whatever the merchant typed is black.
bool IsSearchHint(const QString& text) {
  // Both hints count, so either one shows grey and btnSearchClick refuses either one as a keyword.
  return text == QString::fromUtf8(kLongHint) || text == QString::fromUtf8(tv::kSearchHint);
}

}  // namespace

TTitlePage::TTitlePage(AppContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setObjectName("pnl_fill");
  // The page paints its own light ground: the main window's own colour is a dark blue, on which
  // the page's black labels could not be read.
  QPalette ground = palette();
  ground.setColor(QPalette::Window, QColor(ui::kDialogBackground));
  setPalette(ground);
  setAutoFillBackground(true);
  resize(920, 510);
  btnTab1 = MakeButton(this, "btnTab1", "扫描二维码填充", QRect(0, 0, 150, 34));
  btnTab2 = MakeButton(this, "btnTab2", "搜索关键字填充", QRect(150, 0, 150, 34));
  // Both tab buttons share one handler; btnTab1Click decides the tab by the sender.
  connect(btnTab1, &TMyButton::clicked, this, [this](TMyButton* b) { btnTab1Click(b); });
  connect(btnTab2, &TMyButton::clicked, this, [this](TMyButton* b) { btnTab1Click(b); });

  pnl_fill_tab1 = new QWidget(this);
  pnl_fill_tab1->setObjectName("pnl_fill_tab1");
  imgScan = new TImage(pnl_fill_tab1);
  imgScan->setGeometry(20, 20, 300, 300);
  imgScan->SetStretch(true);
  // The poster-sized picture of the scan tab is decoded when that tab is first shown.
  imgScan->SetPictureFile("images/vx.bmp");
  btnUser = MakeButton(pnl_fill_tab1, "btnUser", "手机充当扫描枪", QRect(340, 20, 150, 32));
  connect(btnUser, &TMyButton::clicked, this, [this] { btnUserClick(); });

  pnl_fill_tab2 = new QWidget(this);
  pnl_fill_tab2->setObjectName("pnl_fill_tab2");
  edtSearch = new QLineEdit(pnl_fill_tab2);
  edtSearch->setObjectName("edtSearch");
  edtSearch->setFont(ui::DesignFont("Tahoma", 16));
  edtSearch->setGeometry(10, 10, 340, 30);
  // Connected before the first setText, so the starting hint is already grey.
  connect(edtSearch, &QLineEdit::textChanged, this, [this](const QString& text) { SetGrey(edtSearch, IsSearchHint(text)); });
  edtSearch->setText(QString::fromUtf8(kLongHint));
  // The filter supplies focus-in, focus-out and the Enter key to edtSearchEnter, edtSearchExit and
  // btnSearchClick.
  edtSearch->installEventFilter(this);
  btnSearch = MakeButton(pnl_fill_tab2, "btnSearch", "搜索抬头", QRect(356, 10, 90, 30));
  connect(btnSearch, &TMyButton::clicked, this, [this] { btnSearchClick(); });
  lblList = new QLabel(QStringLiteral("待开列表"), pnl_fill_tab2);
  lblList->setGeometry(10, 46, 120, 22);

  lvTitleList = new QTreeWidget(pnl_fill_tab2);
  lvTitleList->setObjectName("lvTitleList");
  lvTitleList->setGeometry(10, 70, 530, 380);
  lvTitleList->setColumnCount(5);
  // Column 4 holds the whole record; it is hidden but read by Rows, fills, "查看详细" and saving.
  lvTitleList->setHeaderLabels({"", QStringLiteral("抬头"), QStringLiteral("备注"), QStringLiteral("操作"), "title"});
  lvTitleList->setRootIsDecorated(false);
  lvTitleList->setUniformRowHeights(true);
  lvTitleList->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvTitleList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvTitleList->header()->setSectionsClickable(false);
  lvTitleList->header()->setStretchLastSection(false);
  lvTitleList->setFont(ui::DesignFont("MS Sans Serif", 12));
  // Column 1's 300 is only a start; resizeEvent widens it to the room left.
  const int widths[] = {25, 300, 120, 80, 0};
  for (int c = 0; c < 5; ++c) lvTitleList->setColumnWidth(c, widths[c]);
  lvTitleList->setColumnHidden(4, true);
  titles::ShowGridLines(lvTitleList);
  for (int c = 1; c <= 3; ++c) lvTitleList->headerItem()->setTextAlignment(c, Qt::AlignCenter);
  pmDel = new QMenu(this);
  pmDel->setObjectName("pmDel");
  mmiLook = pmDel->addAction(QStringLiteral("查看详细"));
  mmiLook->setObjectName("mmiLook");
  pmDel->addSeparator();
  MenuItem2 = pmDel->addAction(QStringLiteral("删除"));
  MenuItem2->setObjectName("MenuItem2");
  lvTitleList->setContextMenuPolicy(Qt::CustomContextMenu);
  // The request's point is in viewport coordinates, hence the mapping from the viewport.
  connect(lvTitleList, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { pmDel->popup(lvTitleList->viewport()->mapToGlobal(p)); });
  connect(mmiLook, &QAction::triggered, this, [this] { mmiLookClick(); });
  connect(MenuItem2, &QAction::triggered, this, [this] { MenuItem2Click(); });

  lblTips = new QLabel(pnl_fill_tab2);
  lblTips->setObjectName("lblTips");

  pnlTips = new QWidget(pnl_fill_tab2);
  pnlTips->setObjectName("pnlTips");
  auto* tips = new QLabel(QStringLiteral("1，打印开票二维码；\n2，客户扫码，选择或填写抬头；\n"
                                         "3，打开开票页面，选择待开抬头，点击“填充”；\n4，抬头自动填入开票页面。"),
                          pnlTips);
  tips->setWordWrap(true);
  tips->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  tips->setGeometry(0, 0, kTipsWidth, 80);
  btnUser2 = MakeButton(pnlTips, "btnUser2", "Veltrane开票二维码", QRect(0, 90, kTipsWidth, 32));
  btnWXUser = MakeButton(pnlTips, "btnWXUser", "微信开票二维码", QRect(0, 130, kTipsWidth, 32));
  btnXC = MakeButton(pnlTips, "btnXC", "携程开票二维码", QRect(0, 170, kTipsWidth, 32));
  connect(btnUser2, &TMyButton::clicked, this, [this] { ToolButton4Click(); });
  connect(btnWXUser, &TMyButton::clicked, this, [this] { btnWXUserClick(); });
  connect(btnXC, &TMyButton::clicked, this, [this] { btnXCClick(); });

  // The page starts on the search tab.
  pnl_fill_tab1->hide();
  pnl_fill_tab2->show();
  btnTab2->SetChecked(true);
  // Recorded so that the first tab switch unchecks btnTab2.
  currentTab_ = btnTab2;
  // Lays the children out before any real resize arrives; resizeEvent does not use its argument.
  resizeEvent(nullptr);
}

// Closes the removal workers before the page's members and widgets are destroyed.
TTitlePage::~TTitlePage() { removals_.Close(); }

void TTitlePage::resizeEvent(QResizeEvent*) {
  // Everything below the 36-pixel strip holding the 34-high tab buttons.
  const QRect area(0, 36, width(), height() - 36);
  pnl_fill_tab1->setGeometry(area);
  pnl_fill_tab2->setGeometry(area);
  // The tips keep the right edge; the list takes the rest of the width, and its name column what
  // the other columns and a scroll bar leave (never less than its 300).
  pnlTips->setGeometry(area.width() - kTipsWidth - 10, 70, kTipsWidth, 210);
  // With the page at 920 wide, the tips start at 920 - 190 - 10 = 720 and the list gets 700; the
  // list never drops below 100.
  const int listWidth = std::max(pnlTips->x() - 20, 100);
  // With the page 510 high, the area is 474 and the list 370 high; 104 leaves room for the tips
  // label below, with a floor of 60.
  lvTitleList->setGeometry(10, 70, listWidth, std::max(area.height() - 104, 60));
  lblTips->setGeometry(10, lvTitleList->geometry().bottom() + 6, listWidth, 24);
  // The width inside the frame and scroll bar. For example, with a 1-pixel frame and a 17-pixel
  // bar: 700 - 2 - 17 = 681. Removing columns 0, 2 and 3 (25 + 120 + 80) gives 456 for the name
  // column.
  const int inside = listWidth - 2 * lvTitleList->frameWidth() - lvTitleList->verticalScrollBar()->sizeHint().width();
  lvTitleList->setColumnWidth(1, std::max(300, inside - lvTitleList->columnWidth(0) - lvTitleList->columnWidth(2) -
                                                   lvTitleList->columnWidth(3)));
}

// ---- rows ----

int TTitlePage::RowCount() const { return lvTitleList->topLevelItemCount(); }

// The button is a child of the holder widget placed in cell 3; null for a row out of range or a
// cell without a widget.
TMyButton* TTitlePage::RowButton(int row) const {
  QTreeWidgetItem* item = lvTitleList->topLevelItem(row);
  if (!item) return nullptr;
  QWidget* holder = lvTitleList->itemWidget(item, 3);
  return holder ? holder->findChild<TMyButton*>() : nullptr;
}

// In list order: name, remark and record of each row, as saved to the pending list and searched
// locally.
std::vector<titles::PendingRow> TTitlePage::Rows() const {
  std::vector<titles::PendingRow> rows;
  for (int i = 0; i < RowCount(); ++i) {
    QTreeWidgetItem* item = lvTitleList->topLevelItem(i);
    rows.push_back({item->text(1).toStdString(), item->text(2).toStdString(), item->text(4).toStdString()});
  }
  return rows;
}

// A linear scan; -1 when the button is no longer in any row, e.g. when its row went before a
// queued removal ran.
int TTitlePage::RowOf(TMyButton* button) const {
  for (int i = 0; i < RowCount(); ++i)
    if (RowButton(i) == button) return i;
  return -1;
}

void TTitlePage::AddPendingTitle(const std::string& name, const std::string& remark, const std::string& record,
                                 bool save) {
  // On the page's thread the row is added at once. Otherwise the lambda is queued to the page's
  // event loop and runs there in posting order. The strings are captured by value, and the
  // QPointer drops the row if the page is gone first.
  if (QThread::currentThread() == thread()) {
    AddRowHere(name, remark, record, save);
    return;
  }
  QPointer<TTitlePage> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, name, remark, record, save] {
        if (self) self->AddRowHere(name, remark, record, save);
      },
      Qt::QueuedConnection);
}

void TTitlePage::AddRowHere(const std::string& name, const std::string& remark, const std::string& record,
                            bool save) {
  try {
    auto* holder = new QWidget();
    auto* button = new TMyButton(holder);
    Skin(button);
    // The count before the add, so the new row's number equals its position: with 3 rows it gets
    // "3".
    const int index = RowCount();
    auto* item = new QTreeWidgetItem();
    item->setText(0, QString::number(index));
    item->setText(1, QString::fromStdString(name));
    item->setText(2, QString::fromStdString(remark));
    item->setText(3, QString());
    item->setText(4, QString::fromStdString(record));
    for (int c = 1; c <= 3; ++c) item->setTextAlignment(c, Qt::AlignCenter);
    // 30 high, room for the 24-high button placed 3 pixels down.
    item->setSizeHint(0, QSize(25, 30));
    lvTitleList->addTopLevelItem(item);
    button->SetTag(index);
    // The prefix plus row number; DropButton treats an empty name as already dropped.
    button->setObjectName(QString::fromUtf8(tv::kFillButtonPrefix) + QString::number(index));
    button->SetText("填充");
    button->SetTextAlign(alTextOnRight);
    connect(button, &TMyButton::clicked, this, [this](TMyButton* b) { OnFillButtonClick(b); });
    // Inside the "操作" cell: 5 pixels in from each side, 3 from the top, 24 high.
    button->setGeometry(5, 3, lvTitleList->columnWidth(3) - 10, 24);
    // The view takes the holder as its cell widget, and the button goes with it.
    lvTitleList->setItemWidget(item, 3, holder);
    button->show();
  } catch (const std::exception&) {
  }
  // Saving runs even when building the row threw, so the file matches the rows actually present.
  if (save) SavePendingTitles();
}

// The whole list is rewritten from the current rows each time.
void TTitlePage::SavePendingTitles() { titles::SavePendingList(Rows()); }

void TTitlePage::RepositionFillButtons() {
  // The buttons sit in their rows' cells, so the view keeps them with their rows; this only asks
  // it to lay the cells out again.
  lvTitleList->doItemsLayout();
}

void TTitlePage::TakeRow(int row) {
  QTreeWidgetItem* gone = lvTitleList->topLevelItem(row);
  if (!gone) return;
  // The list would move the selection to the next row when the selected one goes, and the next
  // "删除" would remove a row the merchant never picked: a selection survives only on a row the
  // merchant picked himself.
  QTreeWidgetItem* kept = nullptr;
  for (QTreeWidgetItem* item : lvTitleList->selectedItems())
    if (item != gone) kept = item;
  delete lvTitleList->takeTopLevelItem(row);
  // Clearing drops whatever selection the list moved onto another row after the removal.
  lvTitleList->selectionModel()->clear();
  if (kept) lvTitleList->setCurrentItem(kept);
}

// Keeps numbers, tags and names equal to positions after a removal: when row 1 of 3 goes, the old
// row 2 becomes "1" and its button's tag becomes 1.
void TTitlePage::Renumber() {
  for (int i = 0; i < RowCount(); ++i) {
    lvTitleList->topLevelItem(i)->setText(0, QString::number(i));
    if (TMyButton* b = RowButton(i)) {
      b->SetTag(i);
      b->setObjectName(QString::fromUtf8(tv::kFillButtonPrefix) + QString::number(i));
      b->SetText("填充");
    }
  }
}

void TTitlePage::DropButton(TMyButton* button) {
  // A null button, or one already dropped, is left alone, so dropping the same button twice does
  // nothing.
  if (!button || button->objectName().isEmpty()) return;
  // Hidden at once, renamed so a second drop is ignored; the object itself lives on until
  // deleteLater runs.
  button->hide();
  button->setObjectName(QString());
  // Freed once the click that may have started this has returned.
  button->deleteLater();
}

void TTitlePage::OnFillButtonClick(TMyButton* button) {
  const int row = RowOf(button);
  if (row < 0) return;
  // The record comes from the button's current row, not from its tag.
  const std::string record = lvTitleList->topLevelItem(row)->text(4).toStdString();
  WriteRunLog(ctx_, "send_fill");
  std::string error;
  bool noticeShown = false;
  // Nonzero means failure. When the listfill-off notice was already shown, no second message
  // appears.
  if (titles::FillTitleRecord(ctx_, record, error, &noticeShown) != 0) {
    if (!noticeShown) titles::ShowMessage(titles::FillFailureText(error));
    return;
  }
  // With delmode 1 the removal goes through the worker, which queues it back here; otherwise the
  // row goes at once.
  if (ctx_.m_delmode == 1) {
    DelMainListThread::Start(*this, button);
    return;
  }
  RemoveFilledRow(button, false);
}

void TTitlePage::RemoveFilledRow(TMyButton* button, bool onThread) {
  WriteRunLog(ctx_, "send_DelListItem");
  // Found before DropButton renames the button; the button still sits in its cell at this point.
  const int row = RowOf(button);
  // On the worker road repaints are held until the row is gone and the list renumbered, so the
  // list repaints once.
  if (onThread) lvTitleList->setUpdatesEnabled(false);
  try {
    DropButton(button);
  } catch (const std::exception&) {
  }
  WriteRunLog(ctx_, "send_DelList");
  try {
    // With row -1 nothing is taken, but the renumbering and the save still run.
    if (row >= 0) TakeRow(row);
    Renumber();
  } catch (const std::exception& e) {
    titles::ShowMessage(e.what());
  }
  if (onThread) lvTitleList->setUpdatesEnabled(true);
  WriteRunLog(ctx_, "send_savedklist");
  SavePendingTitles();
}

// Both pointers are guarded, so a page or button destroyed before the queued step runs makes it do
// nothing. The result is whatever removals_.Start returns.
bool DelMainListThread::Start(TTitlePage& page, TMyButton* button) {
  QPointer<TTitlePage> target(&page);
  QPointer<TMyButton> held(button);
  return page.removals_.Start([target, held] {
    // The list belongs to the page's thread: the steps are handed there.
    if (!target) return;
    QMetaObject::invokeMethod(
        target.data(),
        [target, held] {
          if (target && held) target->RemoveFilledRow(held.data(), true);
        },
        Qt::QueuedConnection);
  });
}

void TTitlePage::DeleteSelectedTitle() {
  QTreeWidgetItem* item = lvTitleList->currentItem();
  // Acts only when the current row is also selected, as the menu handlers require.
  if (!item || !item->isSelected()) return;
  try {
    const int row = lvTitleList->indexOfTopLevelItem(item);
    // RowButton gives null for a row without a button, and DropButton ignores null.
    DropButton(RowButton(row));
    TakeRow(row);
    Renumber();
    SavePendingTitles();
  } catch (const std::exception&) {
  }
}

void TTitlePage::MenuItem2Click() {
  QTreeWidgetItem* item = lvTitleList->currentItem();
  if (item && item->isSelected()) DeleteSelectedTitle();
}

void TTitlePage::mmiLookClick() {
  QTreeWidgetItem* item = lvTitleList->currentItem();
  if (!item || !item->isSelected()) return;
  // Opened with the page's window as owner and without topmost, using the row's full record.
  OpenTitleInfo(ctx_, window(), item->text(4).toStdString());
}

void TTitlePage::btnTab1Click(TMyButton* sender) {
  // Only btnTab1 means the scan tab; any other sender shows the search tab.
  const bool scan = sender == btnTab1;
  pnl_fill_tab1->setVisible(scan);
  pnl_fill_tab2->setVisible(!scan);
  // The fonts are copied from the buttons, so only the colour changes.
  TMyFont blue = btnTab1->Font(), black = btnTab2->Font();
  blue.color = Qt::blue;
  black.color = Qt::black;
  (scan ? btnTab1 : btnTab2)->SetFont(blue);
  (scan ? btnTab2 : btnTab1)->SetFont(black);
  if (currentTab_) currentTab_->SetChecked(false);
  currentTab_ = sender;
  sender->SetChecked(true);
}

// ---- search ----

// The colour follows the text (see IsSearchHint): clearing the hint makes the box black, putting
// it back makes it grey.
void TTitlePage::edtSearchEnter() {
  // Only tv::kSearchHint is cleared on focus; the long starting hint stays, and btnSearchClick
  // refuses it as a keyword.
  if (edtSearch->text() == QString::fromUtf8(tv::kSearchHint)) edtSearch->clear();
}

void TTitlePage::edtSearchExit() {
  if (edtSearch->text().isEmpty()) edtSearch->setText(QString::fromUtf8(tv::kSearchHint));
}

bool TTitlePage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edtSearch) {
    if (event->type() == QEvent::FocusIn) edtSearchEnter();
    if (event->type() == QEvent::FocusOut) edtSearchExit();
    if (event->type() == QEvent::KeyPress) {
      auto* k = static_cast<QKeyEvent*>(event);
      if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
        btnSearchClick();
        // Enter is consumed after searching, so the line edit does not also handle it; every other
        // event goes on to the base filter.
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TTitlePage::btnSearchClick() {
  // Sent before any check, so refused searches are reported too.
  titles::SendUsageEvent(ctx_, "02");
  lblTips->clear();
  const std::string keyword = TrimText(edtSearch->text().toStdString());
  // The box's starting text is a hint as well: searching it would report a failed search (and
  // ask the cloud for it) where the merchant has typed nothing.
  if (keyword.empty() || IsSearchHint(QString::fromStdString(keyword))) {
    ShowError("关键字不能为空！");
    return;
  }
  // The cloud is used only when m_yuntitle is exactly "1"; otherwise the pending rows are
  // searched.
  const bool cloud = ctx_.m_yuntitle == "1";
  std::string text;
  if (!cloud) {
    std::vector<std::pair<std::string, std::string>> matches;
    for (const auto& row : Rows())
      if (row.name.find(keyword) != std::string::npos) matches.emplace_back(row.name, row.record);
    if (matches.empty()) {
      ShowError("抬头信息查找失败！");
      return;
    }
    text = titles::SearchItemsText(matches);
  } else {
    BrInvoice invoice(ctx_);
    const int r = invoice.SearchTitles(keyword, text);
    if (r != 0) {
      // Result -9 adds the network hint to the component's error text.
      ShowError("抬头信息查找失败！" + invoice.GetErrorMsg() + (r == -9 ? "网络异常，请重新搜索" : ""));
      return;
    }
  }
  // Created once as a child of the search tab and reused by later searches.
  if (!frmYunTitleList) {
    frmYunTitleList = new TfrmYunTitleList(ctx_, pnl_fill_tab2);
    // Shown inside the search tab, under the search box.
    frmYunTitleList->setWindowFlags(Qt::Widget);
  }
  frmYunTitleList->move(edtSearch->x(), edtSearch->y() + edtSearch->height());
  // true marks local results, false cloud results.
  frmYunTitleList->mode = !cloud;
  frmYunTitleList->text = text;
  frmYunTitleList->hide();
  // Hiding first makes a visible page deliver a fresh show event at each search, even when the
  // list was already showing.
  frmYunTitleList->show();
  frmYunTitleList->raise();
  // A page that is not on the screen gives its windows no show event: the results are listed
  // all the same, so "填充" and "查看详细" work on them.
  if (!frmYunTitleList->isVisible()) frmYunTitleList->FormShow();
}

// ---- posters ----

void TTitlePage::ToolButton4Click() {
  // Poster type 1 carries the remark QR URL; onPosterFailure runs only when it is set.
  if (!titles::OpenUserScan(ctx_, window(), 1, ctx_.m_remarkQrUrl.get()) && onPosterFailure) onPosterFailure();
}

void TTitlePage::btnWXUserClick() {
  if (!titles::OpenUserScan(ctx_, window(), 2, "") && onPosterFailure) onPosterFailure();
}

void TTitlePage::btnXCClick() {
  if (!titles::OpenXCScan(ctx_, window()) && onPosterFailure) onPosterFailure();
}

void TTitlePage::btnUserClick() {
  ShowInfo("手机充当扫描枪模式正在开发中...");
  // Reported as usage event "07" after the notice closes.
  titles::SendUsageEvent(ctx_, "07");
}
