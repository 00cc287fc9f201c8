#pragma once
// The progress window of the updater: the file being downloaded or installed and a bar.
#include <QDialog>

#include "UpdateProgress.h"

class QLabel;
class QProgressBar;

namespace upd::ui {

class CProgressDlg : public QDialog, public IUpdateProgress {
  Q_OBJECT
 public:
  explicit CProgressDlg(QWidget* parent = nullptr);

  bool IsShown() const override;
  void ShowProgress() override;
  void HideProgress() override;
  void SetLabel(const std::string& text) override;
  void SetRange(int lower, int upper) override;
  void SetPos(int pos) override;
  void PumpMessages() override;

  QProgressBar* Bar() const { return m_progress; }
  QLabel* Label() const { return m_label; }

 private:
  QProgressBar* m_progress = nullptr;  // 1002
  QLabel* m_label = nullptr;           // 1003
};

}  // namespace upd::ui
