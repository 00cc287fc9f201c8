#pragma once
// The title search results window "云抬头搜索": the titles a keyword found among the pending titles
// (mode true) or in the cloud's title store (mode false); "填充" fills the selected one.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTreeWidget>

#include <string>

#include "BaseForm.h"

struct AppContext;

class TfrmYunTitleList : public TfrmBaseForm {
  Q_OBJECT
 public:
  TfrmYunTitleList(AppContext& ctx, QWidget* owner);

  bool mode = false;  // true: `text` is the local search's items; false: a cloud reply
  std::string text;

  QLabel* lblXZ = nullptr;
  TMyButton* btnConfirm = nullptr;
  QTreeWidget* lvTitleList = nullptr;
  QMenu* pmDel = nullptr;
  QAction* mmiLook = nullptr;

  void FormShow() override;
  void btnConfirmClick();
  void lvTitleListKeyPress(int key);
  void mmiLookClick();
  // The selected row's title record ("" when none).
  std::string SelectedRecord() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void AddRow(const std::string& name, const std::string& bank, const std::string& address,
              const std::string& record);
  AppContext& ctx_;
};
