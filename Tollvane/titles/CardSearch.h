#pragma once
// The identity-card title search "搜索身份证号码开票" and its chooser "选择抬头": the cloud returns
// the titles stored for a customer's identity card; one is filled at once, several are chosen from.
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>

#include <functional>
#include <map>
#include <string>

#include "BaseForm.h"

struct AppContext;
class TfrmWXTitleList;

class TfrmInputTitle : public TfrmBaseForm {
  Q_OBJECT
 public:
  TfrmInputTitle(AppContext& ctx, QWidget* owner);

  QLineEdit* edtSFZ = nullptr;
  TMyButton* btnOK = nullptr;
  QLabel* lblTips = nullptr;
  std::map<int, std::string> titles;

  // How the chooser is run: shows it modally and gives the chosen number (0: none). Replaceable
  // for tests; the default runs exec().
  std::function<int(TfrmWXTitleList& chooser)> runChooser;

  void FormShow() override;
  void btnOKClick();

 protected:
  void FormKeyDown(QKeyEvent* event) override;

 private:
  AppContext& ctx_;
};

class TfrmWXTitleList : public TfrmBaseForm {
  Q_OBJECT
 public:
  explicit TfrmWXTitleList(QWidget* owner = nullptr);

  QLabel* lblXZ = nullptr;
  TMyButton* btnConfirm = nullptr;
  QTreeWidget* lvTitleList = nullptr;
  std::map<int, std::string> titles;
  int chosen = 0;

  void FormShow() override;
  void btnConfirmClick();
  void lvTitleListKeyPress(int key);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// Opens the search dialog modally ("抬头查找窗口出现异常！" when that fails).
void OpenCardSearch(AppContext& ctx, QWidget* owner);
