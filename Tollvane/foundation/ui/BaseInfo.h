#pragma once
// The program's own message box on the base form, and the calls every part of the program uses
// instead of the system message box.
#include <QTextEdit>

#include <string>

#include "BaseForm.h"
#include "UiService.h"

class TfrmBaseInfo : public TfrmBaseForm {
  Q_OBJECT

 public:
  // A missing picture (strip, icon, buttons) is reported on stderr and left out: the box still
  // shows its message.
  explicit TfrmBaseInfo(QWidget* owner = nullptr);

  TImage* img = nullptr;               // the icon, 25,77, 43 x 43
  QTextEdit* Memo1 = nullptr;          // the message, 80,54, 309 x 92: five lines of 18 pixels
  TMyButton* btnOk = nullptr;          // "确定"
  TMyButton* btnCancel = nullptr;      // "取消", only for questions

  std::string m_message;
  char m_kind = 'I';  // 'E' error, 'I' information, 'Q' question, 'S' success

  // The number of lines the message takes in the memo (wrapped lines count), at least 1.
  int MemoLineCount() const;

 protected:
  void FormCreate() override;
  void FormShow() override;
  void FormKeyDown(QKeyEvent* event) override;

  void btnOkClick();
  void btnCancelClick();
};

// Modal boxes of kind 'I', 'E' and 'Q' (caption "信息提示"), through plat::UiService with
// BoxStyle::Program, so tests can answer them and worker threads are carried to the GUI thread.
void ShowInfo(const std::string& text);
void ShowError(const std::string& text);
// True only when the box closed with OK: Cancel, Escape and the close button give false.
bool ShowQuestion(const std::string& text);

namespace ui {

// Draws a BoxStyle::Program request as a TfrmBaseInfo (GUI thread) and returns the answer:
// OK -> IDOK (IDYES for a Yes/No request), the Cancel button -> IDNO, closing -> IDCANCEL
// (IDNO for a Yes/No request).
int PresentProgramBox(const plat::BoxRequest& request);

// Registers PresentProgramBox as the presenter of BoxStyle::Program; the program calls this once
// at start-up.
void InstallProgramMessageBox();

}  // namespace ui
