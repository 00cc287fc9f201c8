// The fill page: the pending list, its fill buttons, removal, the save file, tabs and the search.
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "BaseInfo.h"
#include "CardSearch.h"
#include "Common.h"
#include "GridLines.h"
#include "TitleFill.h"
#include "TitlePage.h"
#include "TitleSearch.h"
#include "TitlesTestUtil.h"

using namespace titletest;

namespace {

// A left click as the toolkit delivers it.
void Click(QWidget* w) {
  // The middle of the widget in its own coordinates; press then release are sent straight to it,
  // so the button's own click path runs instead of a direct handler call.
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  QCoreApplication::sendEvent(w, &release);
}

// Builds a record from the name, a tax number made by putting "9133" in front of it and two fixed
// fields, so each row's record is distinct and predictable.
std::string Rec(const std::string& name) { return titles::TitleRecordText({name, "9133" + name, "A", "B"}); }

// Fixture with a 760x560 fill page; the page writes its save file where DkFile and DkPlain read
// it.
class PageTest : public TitlesTest {
 protected:
  void SetUp() override {
    TitlesTest::SetUp();
    page_ = std::make_unique<TTitlePage>(ctx_, nullptr);
    page_->resize(760, 560);
  }
  void TearDown() override {
    // The page goes first, then FlushDeletes frees the buttons it queued with deleteLater before
    // the base fixture tears down.
    page_.reset();
    FlushDeletes();
    TitlesTest::TearDown();
  }
  // Three saved rows in a fixed order: the 杭州 names at rows 0 and 2, and 上海乙公司 with an empty
  // remark between them.
  void AddThree() {
    page_->AddPendingTitle("杭州甲公司", "1号桌", Rec("杭州甲公司"), true);
    page_->AddPendingTitle("上海乙公司", "", Rec("上海乙公司"), true);
    page_->AddPendingTitle("杭州丙公司", "2号", Rec("杭州丙公司"), true);
  }
  // Buttons still alive in the list (hidden ones freed).
  int LiveButtons() {
    FlushDeletes();
    return page_->lvTitleList->findChildren<TMyButton*>().size();
  }
  // Holds after every change: row i shows i in column 0, and its button has Tag i, name BTN_SEND_i
  // and caption 填充, so a button's Tag always points at its own row.
  void ExpectNumbered() {
    for (int i = 0; i < page_->RowCount(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(page_->lvTitleList->topLevelItem(i)->text(0), QString::number(i));
      TMyButton* b = page_->RowButton(i);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->Tag(), i);
      EXPECT_EQ(b->objectName(), QString("BTN_SEND_%1").arg(i));
      EXPECT_EQ(b->Caption(), "填充");
    }
  }
  std::unique_ptr<TTitlePage> page_;
};

// The page opens on tab 2; switching to tab 1 swaps the visible panel, the checked tab and the
// blue and black caption colours.
TEST_F(PageTest, StartsOnTheSearchTabAndSwitches) {
  page_->show();
  EXPECT_TRUE(page_->pnl_fill_tab2->isVisible());
  EXPECT_FALSE(page_->pnl_fill_tab1->isVisible());
  EXPECT_EQ(page_->CurrentTab(), page_->btnTab2);
  EXPECT_TRUE(page_->btnTab2->Checked());
  page_->btnTab1Click(page_->btnTab1);
  EXPECT_TRUE(page_->pnl_fill_tab1->isVisible());
  EXPECT_FALSE(page_->pnl_fill_tab2->isVisible());
  EXPECT_TRUE(page_->btnTab1->Checked());
  EXPECT_FALSE(page_->btnTab2->Checked());
  EXPECT_EQ(page_->btnTab1->Font().color, QColor(Qt::blue));
  EXPECT_EQ(page_->btnTab2->Font().color, QColor(Qt::black));
}

// Columns are index, name, remark, an empty one and the record; an empty remark gives two tildes
// side by side in the save file, as in "乙~~".
TEST_F(PageTest, RowsAreNumberedFromZeroWithTheirButtons) {
  page_->AddPendingTitle("甲", "r", Rec("甲"), true);
  page_->AddPendingTitle("乙", "", Rec("乙"), true);
  ASSERT_EQ(page_->RowCount(), 2);
  ExpectNumbered();
  auto* item = page_->lvTitleList->topLevelItem(0);
  EXPECT_EQ(item->text(1), "甲");
  EXPECT_EQ(item->text(2), "r");
  EXPECT_EQ(item->text(3), "");
  EXPECT_EQ(item->text(4).toStdString(), Rec("甲"));
  EXPECT_EQ(page_->RowButton(0)->TextAlign(), alTextOnRight);
  EXPECT_EQ(DkPlain(), "甲~r~" + Rec("甲") + ",乙~~" + Rec("乙") + ",");
}

// The title lists are drawn with grid lines: the pixels on the bottom and the right edge of a
// name cell carry the grid colour, those inside it do not.
void ExpectGridLines(QTreeWidget* list) {
  // Lets the list lay out and paint before the viewport is grabbed.
  QCoreApplication::processEvents();
  const QImage image = list->viewport()->grab().toImage();
  const QRect cell = list->visualRect(list->model()->index(0, 1));
  ASSERT_FALSE(cell.isEmpty());
  // The bottom and right edges of the name cell in row 0, and a point 3 pixels right and 2 down
  // from its top-left corner, clear of both lines.
  const QPoint bottom(cell.center().x(), cell.bottom());
  const QPoint right(cell.right(), cell.center().y());
  const QPoint inside(cell.left() + 3, cell.top() + 2);
  EXPECT_EQ(image.pixelColor(bottom), titles::kGridLineColor);
  EXPECT_EQ(image.pixelColor(right), titles::kGridLineColor);
  EXPECT_NE(image.pixelColor(inside), titles::kGridLineColor);
}

TEST_F(PageTest, TitleListsHaveGridLines) {
  page_->AddPendingTitle("甲", "r", Rec("甲"), true);
  page_->AddPendingTitle("乙", "", Rec("乙"), true);
  page_->show();
  {
    SCOPED_TRACE("pending list");
    ExpectGridLines(page_->lvTitleList);
  }
  // The same check runs on the cloud results list and on the card title list, each given two rows
  // by hand.
  TfrmYunTitleList cloud(ctx_, nullptr);
  TfrmWXTitleList card(nullptr);
  for (QTreeWidget* list : {cloud.lvTitleList, card.lvTitleList}) {
    SCOPED_TRACE(list->window()->windowTitle().toStdString());
    list->window()->show();
    for (const char* name : {"甲", "乙"}) new QTreeWidgetItem(list, {"0", QString::fromUtf8(name)});
    ExpectGridLines(list);
  }
}

// Filling row 1 sends 上海乙公司 and removes that row; 杭州丙公司 moves up and is renumbered 1 together with
// its button, and only two buttons are left alive.
TEST_F(PageTest, FillingTheMiddleRowRenumbersTheRest) {
  AddThree();
  page_->show();
  Click(page_->RowButton(1));  // the real button's click
  ASSERT_EQ(fillRequests_.size(), 1u);
  EXPECT_NE(fillRequests_[0].find("上海乙公司"), std::string::npos);
  ASSERT_EQ(page_->RowCount(), 2);
  ExpectNumbered();
  EXPECT_EQ(page_->lvTitleList->topLevelItem(1)->text(1), "杭州丙公司");
  EXPECT_EQ(LiveButtons(), 2);
  EXPECT_EQ(DkPlain(), "杭州甲公司~1号桌~" + Rec("杭州甲公司") + ",杭州丙公司~2号~" + Rec("杭州丙公司") + ",");
}

// Both ways of removing the only row, the fill button and the delete menu, leave the save file in
// place but empty; the loop runs both on the same page.
TEST_F(PageTest, FillingOrDeletingTheOnlyRowEmptiesTheFile) {
  for (bool byDelete : {false, true}) {
    SCOPED_TRACE(byDelete);
    page_->AddPendingTitle("甲", "", Rec("甲"), true);
    ASSERT_FALSE(ReadFile(DkFile()).empty());
    if (byDelete) {
      page_->lvTitleList->setCurrentItem(page_->lvTitleList->topLevelItem(0));
      page_->MenuItem2Click();
    } else {
      page_->OnFillButtonClick(page_->RowButton(0));
    }
    EXPECT_EQ(page_->RowCount(), 0);
    EXPECT_EQ(LiveButtons(), 0);
    EXPECT_TRUE(std::filesystem::exists(DkFile()));
    EXPECT_EQ(ReadFile(DkFile()), "");
  }
}

// The log files start with log_ and are read as GBK, then converted to UTF-8 before searching; the
// four step markers must come in order.
TEST_F(PageTest, RunLogShowsTheRemovalSteps) {
  ctx_.m_timelog = true;
  page_->AddPendingTitle("甲", "", Rec("甲"), true);
  page_->OnFillButtonClick(page_->RowButton(0));
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "tmp" / "Veltranelog"))
    if (e.path().filename().string().rfind("log_", 0) == 0) log += ReadFile(e.path());
  log = plat::GbkToUtf8(log);
  // "send_DelList" is searched with its trailing \r, since without it the search would hit the
  // front of send_DelListItem first.
  const auto a = log.find("send_fill"), b = log.find("send_DelListItem"), c = log.find("send_DelList\r"),
             d = log.find("send_savedklist");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  ASSERT_NE(c, std::string::npos) << log;
  ASSERT_NE(d, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

TEST_F(PageTest, FailedFillKeepsTheRowAndSaysWhy) {
  AddThree();
  // A returncode of -1 keeps all three rows and shows the answer's returnmsg as the only box.
  fillAnswer_ = "<returncode>-1</returncode><returnmsg>开票页面未打开</returnmsg>";
  page_->OnFillButtonClick(page_->RowButton(0));
  EXPECT_EQ(page_->RowCount(), 3);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"开票页面未打开"});

  // Position fill chosen but list fill off: the notice is the only message; nothing is sent.
  plat::UiService::ClearRecorded();
  fillRequests_.clear();
  ctx_.m_fillserver = 1;
  // With fillserver 1 and listfill 0, the fill stops before any request: the notice is the only
  // box and the row stays.
  WriteIni("listfill=0\r\n");
  page_->OnFillButtonClick(page_->RowButton(0));
  EXPECT_EQ(page_->RowCount(), 3);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{titles::kListFillOffNotice});
  EXPECT_TRUE(fillRequests_.empty());

  // List fill on: the position request carries the pp_ settings and the row goes.
  plat::UiService::ClearRecorded();
  fillAnswer_ = "<returncode>0</returncode>";
  // listfill 1 lets the position fill through with the pp_ values from the INI; after a returncode
  // 0 answer the row goes and no box is shown.
  WriteIni("listfill=1\r\npp_title_x=7\r\npp_title_y=8\r\npp_offset=9\r\n");
  page_->OnFillButtonClick(page_->RowButton(0));
  ASSERT_EQ(fillRequests_.size(), 1u);
  EXPECT_NE(fillRequests_[0].find("1010"), std::string::npos);
  EXPECT_EQ(page_->RowCount(), 2);
  EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(PageTest, DeleteModeOneRemovesOnTheDeleteThread) {
  // Delete mode 1 hands the removal to the delete thread; WaitRemovals waits for that thread, and
  // the rows change through the event loop, so ProcessUntil waits for two.
  ctx_.m_delmode = 1;
  AddThree();
  page_->OnFillButtonClick(page_->RowButton(0));
  page_->WaitRemovals();
  ASSERT_TRUE(ProcessUntil([&] { return page_->RowCount() == 2; }));
  ExpectNumbered();
  EXPECT_EQ(page_->lvTitleList->topLevelItem(0)->text(1), "上海乙公司");
  EXPECT_EQ(LiveButtons(), 2);
}

// With no current item and no selection the delete menu removes nothing.
TEST_F(PageTest, DeleteWithoutSelectionDoesNothing) {
  AddThree();
  page_->lvTitleList->clearSelection();
  page_->lvTitleList->setCurrentItem(nullptr);
  page_->MenuItem2Click();
  EXPECT_EQ(page_->RowCount(), 3);
}

// A removal never leaves a row selected that the merchant did not pick: the list would move the
// selection to the next row, and a second "删除" would remove that row.
TEST_F(PageTest, RemovalsLeaveOnlyTheMerchantsSelection) {
  // Each case starts from the same three rows, picks a row or none, removes one, then checks the
  // names left, the numbering, the selection and what a second delete removes.
  struct Case {
    const char* name;
    int selected;      // row picked before, -1 none
    bool byDelete;     // "删除" on the selected row, else "填充" on row `filled`
    int filled;
    const char* left;  // names left, in order
    const char* stillSelected;  // "" for nothing
  } cases[] = {
      {"delete first", 0, true, -1, "上海乙公司,杭州丙公司", ""},
      {"delete middle", 1, true, -1, "杭州甲公司,杭州丙公司", ""},
      {"delete last", 2, true, -1, "杭州甲公司,上海乙公司", ""},
      {"fill the selected row", 0, false, 0, "上海乙公司,杭州丙公司", ""},
      {"fill another row", 2, false, 0, "上海乙公司,杭州丙公司", "杭州丙公司"},
      {"fill without selection", -1, false, 1, "杭州甲公司,杭州丙公司", ""},
  };
  page_->show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the page by deleting row 0 until no row is left.
    while (page_->RowCount() > 0) {
      page_->lvTitleList->setCurrentItem(page_->lvTitleList->topLevelItem(0));
      page_->DeleteSelectedTitle();
    }
    AddThree();
    // Clearing first means only the case's own pick, or nothing, is selected.
    page_->lvTitleList->selectionModel()->clear();
    if (c.selected >= 0) page_->lvTitleList->setCurrentItem(page_->lvTitleList->topLevelItem(c.selected));
    if (c.byDelete) {
      page_->MenuItem2Click();
    } else {
      Click(page_->RowButton(c.filled));
    }
    std::string left;
    // Rows() gives the page's rows in list order; their names are joined with commas to compare
    // with left.
    for (const auto& row : page_->Rows()) left += (left.empty() ? "" : ",") + row.name;
    EXPECT_EQ(left, c.left);
    ExpectNumbered();
    const auto selected = page_->lvTitleList->selectedItems();
    // Only "fill another row" keeps a selection: 杭州丙公司 stays selected after moving from row 2 to
    // row 1.
    if (*c.stillSelected) {
      ASSERT_EQ(selected.size(), 1);
      EXPECT_EQ(selected[0]->text(1).toStdString(), c.stillSelected);
    } else {
      EXPECT_TRUE(selected.isEmpty());
    }
    // A second "删除" removes only what is still selected: nothing, or the row picked before.
    page_->MenuItem2Click();
    // A kept selection is deleted, leaving 1 row; with none, nothing goes and 2 rows stay.
    EXPECT_EQ(page_->RowCount(), *c.stillSelected ? 1 : 2);
  }
}

TEST_F(PageTest, RowsFromAnotherThreadArriveInOrder) {
  // Rows added from another thread show up only after the event loop has run, in call order and
  // numbered like any other.
  std::thread t([&] {
    page_->AddPendingTitle("甲", "", Rec("甲"), true);
    page_->AddPendingTitle("乙", "", Rec("乙"), true);
  });
  t.join();
  ASSERT_TRUE(ProcessUntil([&] { return page_->RowCount() == 2; }));
  EXPECT_EQ(page_->lvTitleList->topLevelItem(1)->text(1), "乙");
  ExpectNumbered();
}

TEST_F(PageTest, LocalSearchShowsMatchingRowsInListOrder) {
  AddThree();
  page_->show();
  // Both "0" and "true" keep the search local, so searchTitles is never called; each search sends
  // usage "02", hence two entries.
  for (const char* setting : {"0", "true"}) {
    SCOPED_TRACE(setting);
    ctx_.m_yuntitle = setting;
    // The blanks around the keyword are trimmed; it matches rows 0 and 2, listed in page order
    // with the first one current.
    page_->edtSearch->setText("  杭州  ");
    page_->btnSearchClick();
    ASSERT_NE(page_->frmYunTitleList, nullptr);
    auto* list = page_->frmYunTitleList->lvTitleList;
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(1), "杭州甲公司");
    EXPECT_EQ(list->topLevelItem(1)->text(1), "杭州丙公司");
    EXPECT_EQ(list->topLevelItem(1)->text(4).toStdString(), Rec("杭州丙公司"));
    EXPECT_EQ(list->currentItem(), list->topLevelItem(0));
  }
  EXPECT_EQ(server_.Count("searchTitles"), 0);
  EXPECT_EQ(Usage(), (std::vector<std::string>{"02", "02"}));

  // Enter in the results list fills the selected title; the window hides, the row stays.
  auto* win = page_->frmYunTitleList;
  // Enter in the results fills the current title and hides the window, while the pending list
  // keeps its three rows.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(win->lvTitleList, &enter);
  ASSERT_EQ(fillRequests_.size(), 1u);
  EXPECT_NE(fillRequests_[0].find("杭州甲公司"), std::string::npos);
  EXPECT_FALSE(win->isVisible());
  EXPECT_EQ(page_->RowCount(), 3);

  // A second search after the window closed shows the new results.
  page_->edtSearch->setText("上海");
  page_->btnSearchClick();
  EXPECT_TRUE(win->isVisible());
  ASSERT_EQ(win->lvTitleList->topLevelItemCount(), 1);
  EXPECT_EQ(win->lvTitleList->topLevelItem(0)->text(1), "上海乙公司");
}

// Blanks and both hint texts count as an empty keyword, a keyword matching no row fails the
// search, and neither case creates the results window.
TEST_F(PageTest, SearchRefusalsShowNoWindow) {
  AddThree();
  struct Case {
    std::string text, message;
  } cases[] = {{"   ", "关键字不能为空！"}, {"请输入抬头名称", "关键字不能为空！"},
                 {"请输入抬头名称/身份证号码/手机号码", "关键字不能为空！"}, {"北京", "抬头信息查找失败！"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    plat::UiService::ClearRecorded();
    page_->edtSearch->setText(QString::fromStdString(c.text));
    page_->btnSearchClick();
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{c.message});
    EXPECT_EQ(page_->frmYunTitleList, nullptr);
  }
  // The cloud is not asked for a hint either.
  ctx_.m_yuntitle = "1";
  plat::UiService::ClearRecorded();
  page_->edtSearch->setText("请输入抬头名称/身份证号码/手机号码");
  page_->btnSearchClick();
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"关键字不能为空！"});
  EXPECT_EQ(server_.Count("searchTitles"), 0);
}

// Enter in the box runs the search with the trimmed keyword; the row shows the bank field in
// column 2, and its record holds name, tax number, address and bank, but not phone or mail.
TEST_F(PageTest, EnterInTheSearchBoxRunsTheCloudSearch) {
  ctx_.m_yuntitle = "1";
  server_.AddTitle({"杭州某某公司", "91330100X", "文三路 1 号", "工行 123", "138", "a@b.c"});
  page_->show();
  page_->edtSearch->setText(" 杭州 ");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(page_->edtSearch, &enter);
  ASSERT_EQ(server_.Count("searchTitles"), 1);
  EXPECT_EQ(server_.Requests("searchTitles")[0].Data("SEARCHVAL"), "杭州");
  ASSERT_NE(page_->frmYunTitleList, nullptr);
  auto* list = page_->frmYunTitleList->lvTitleList;
  ASSERT_EQ(list->topLevelItemCount(), 1) << page_->frmYunTitleList->text;
  EXPECT_EQ(list->topLevelItem(0)->text(2), "工行 123");
  EXPECT_EQ(list->topLevelItem(0)->text(4).toStdString(),
            "<ghdwmc>杭州某某公司</ghdwmc><ghdwsbh>91330100X</ghdwsbh><ghdwdzdh>文三路 1 号</ghdwdzdh><ghdwyhzh>工行 123</ghdwyhzh>");
  // A cloud failure: its text and no new window content.
  server_.Script("searchTitles", sim::CloudServer::Code(9999, "服务异常"));
  plat::UiService::ClearRecorded();
  page_->btnSearchClick();
  ASSERT_EQ(BoxTexts().size(), 1u);
  EXPECT_EQ(BoxTexts()[0].rfind("抬头信息查找失败！", 0), 0u);
  EXPECT_NE(BoxTexts()[0].find("服务异常"), std::string::npos);
}

// The search box shows its hints grey and what the merchant types black: the darkest pixel of the
// painted box tells the colour of its text.
int DarkestInk(QLineEdit* edit) {
  edit->clearFocus();  // no text cursor in the picture
  const QImage image = edit->grab().toImage();
  // Starts at white, 255, and keeps the lowest grey seen, skipping a 4-pixel border so the frame
  // does not count; hints stay above 90 and typed text goes below 60.
  int darkest = 255;
  for (int y = 4; y < image.height() - 4; ++y)
    for (int x = 4; x < image.width() - 4; ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
  return darkest;
}

// Sends each character as its own key press carrying its text, so the box gets keystrokes as if
// typed rather than a setText.
void TypeInto(QWidget* w, const QString& text) {
  for (const QChar ch : text) {
    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QCoreApplication::sendEvent(w, &key);
  }
}

// The long hint stays when the box is entered and is replaced by selecting and typing; leaving an
// empty box puts back the short hint, which entering clears.
TEST_F(PageTest, SearchBoxStartsWithItsLongHintInGreyAndTypedTextIsBlack) {
  page_->show();
  QLineEdit* box = page_->edtSearch;
  EXPECT_EQ(box->text(), "请输入抬头名称/身份证号码/手机号码");
  EXPECT_GT(DarkestInk(box), 90) << "the hint is grey";
  // Entering does not clear the long hint; what is typed after it is black.
  page_->edtSearchEnter();
  box->selectAll();
  TypeInto(box, "杭州");
  EXPECT_EQ(box->text(), "杭州");
  EXPECT_LT(DarkestInk(box), 60) << "typed text is black";
  // Leaving an empty box puts the short hint back in grey; entering clears it, typing is black.
  box->clear();
  page_->edtSearchExit();
  EXPECT_EQ(box->text(), "请输入抬头名称");
  EXPECT_GT(DarkestInk(box), 90);
  page_->edtSearchEnter();
  EXPECT_EQ(box->text(), "");
  TypeInto(box, "上海");
  EXPECT_LT(DarkestInk(box), 60);
}

// Entering clears only the short hint; the long hint stays, and leaving an empty box brings the
// short one back.
TEST_F(PageTest, SearchBoxHint) {
  page_->edtSearch->setText("请输入抬头名称");
  page_->edtSearchEnter();
  EXPECT_EQ(page_->edtSearch->text(), "");
  page_->edtSearchExit();
  EXPECT_EQ(page_->edtSearch->text(), "请输入抬头名称");
  page_->edtSearch->setText("请输入抬头名称/身份证号码/手机号码");
  page_->edtSearchEnter();
  EXPECT_EQ(page_->edtSearch->text(), "请输入抬头名称/身份证号码/手机号码");
}

// The button only reports that the mode is not ready and sends usage "07".
TEST_F(PageTest, PhoneScannerButtonIsNotReadyYet) {
  page_->btnUserClick();
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"手机充当扫描枪模式正在开发中..."});
  EXPECT_EQ(Usage(), std::vector<std::string>{"07"});
}

}  // namespace
