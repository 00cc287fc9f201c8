#pragma once
// The message boxes that the disk settings, the manual upload and the golden-tax-disk bridge show.
// All go through plat::UiService, so a call from a worker thread is carried to the GUI thread and
// tests answer and record them. Do not call them while holding a TdkLock (see TaxdiskLock.h).
#include <string>

namespace tdk {

// The system's plain message box (no icon, OK), captioned with the program title.
void ShowMessage(const std::string& text);

// The program's own boxes, caption "信息提示", as ShowInfo, ShowError and ShowQuestion draw them.
void ShowInfoBox(const std::string& text);
void ShowErrorBox(const std::string& text);
// True only when the box closed with OK.
bool ShowQuestionBox(const std::string& text);

}  // namespace tdk
