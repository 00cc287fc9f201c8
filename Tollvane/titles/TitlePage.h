#pragma once
// The fill page of the main window (the panel pnl_fill): the scan tab and the search tab, the
// pending-title list lvTitleList with a "填充" button on every row, the title search box and the
// buttons of the QR posters. The main window embeds one TTitlePage and routes message 1134's work
// to FetchWaitingTitles (WaitTitle.h), which lists titles here through AddPendingTitle.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTreeWidget>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "MyButton.h"
#include "Pictures.h"
#include "TitleRecord.h"
#include "WorkerThreads.h"

struct AppContext;
class TfrmYunTitleList;

class TTitlePage : public QWidget {
  Q_OBJECT
 public:
  TTitlePage(AppContext& ctx, QWidget* parent);
  ~TTitlePage() override;

  // ---- controls ----
  TMyButton* btnTab1 = nullptr;  // "扫描二维码填充"
  TMyButton* btnTab2 = nullptr;  // "搜索关键字填充"
  QWidget* pnl_fill_tab1 = nullptr;
  QWidget* pnl_fill_tab2 = nullptr;
  TImage* imgScan = nullptr;
  TMyButton* btnUser = nullptr;  // phone-scanner mode (scan tab)
  QLineEdit* edtSearch = nullptr;
  TMyButton* btnSearch = nullptr;  // "搜索抬头"
  QLabel* lblList = nullptr;       // "待开列表"
  QTreeWidget* lvTitleList = nullptr;
  QLabel* lblTips = nullptr;
  QWidget* pnlTips = nullptr;
  TMyButton* btnUser2 = nullptr;   // "Veltrane开票二维码"
  TMyButton* btnWXUser = nullptr;  // "微信开票二维码"
  TMyButton* btnXC = nullptr;      // "携程开票二维码"
  QMenu* pmDel = nullptr;
  QAction* mmiLook = nullptr;    // "查看详细"
  QAction* MenuItem2 = nullptr;  // "删除"
  TfrmYunTitleList* frmYunTitleList = nullptr;

  // Run when a poster window failed: the main window closes itself (its close query applies).
  std::function<void()> onPosterFailure;

  // ---- the pending list ----
  // Appends a row with its fill button and, with `save`, rewrites dk.txt. Any thread: from another
  // thread the row is handed to the page's thread and added there, in call order.
  void AddPendingTitle(const std::string& name, const std::string& remark, const std::string& record, bool save);
  void OnFillButtonClick(TMyButton* button);
  void SavePendingTitles();
  void RepositionFillButtons();
  void DeleteSelectedTitle();
  void MenuItem2Click();
  void mmiLookClick();
  void btnTab1Click(TMyButton* sender);
  TMyButton* CurrentTab() const { return currentTab_; }

  // The removal of a filled row: the steps run on the page's thread; `onThread` marks the road of
  // DelMainListThread. The row is the one whose button is `button` at the time the steps run.
  void RemoveFilledRow(TMyButton* button, bool onThread);

  int RowCount() const;
  std::vector<titles::PendingRow> Rows() const;
  TMyButton* RowButton(int row) const;

  // ---- search ----
  void btnSearchClick();
  void edtSearchEnter();
  void edtSearchExit();

  // ---- posters ----
  void ToolButton4Click();  // customer poster
  void btnWXUserClick();    // WeChat enterprise poster
  void btnXCClick();        // Ctrip poster
  void btnUserClick();      // phone-scanner mode

  AppContext& Context() { return ctx_; }
  // Waits for the removal threads started so far.
  void WaitRemovals() { removals_.JoinAll(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class DelMainListThread;
  void AddRowHere(const std::string& name, const std::string& remark, const std::string& record, bool save);
  // Deletes row `row`; afterwards no row is selected that was not selected before.
  void TakeRow(int row);
  void Renumber();
  int RowOf(TMyButton* button) const;
  void DropButton(TMyButton* button);

  AppContext& ctx_;
  TMyButton* currentTab_ = nullptr;
  WorkerThreads removals_;
};

// The thread that removes a filled row when the program INI delmode is 1. It holds the fill button;
// the list itself is changed on the page's thread.
class DelMainListThread {
 public:
  static bool Start(TTitlePage& page, TMyButton* button);
};
