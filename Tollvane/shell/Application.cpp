#include "Application.h"

#include <QCoreApplication>

#include <cstdio>

#include "LogFile.h"
#include "SharedTexts.h"
#include "UiService.h"

TApplication Application;

void TApplication::Terminate() {
  m_terminated = true;
  // exit() ends every running loop of the thread and makes later ones return at once; quit() would
  // first ask the windows to close, which is not what ending the program means here.
  if (QCoreApplication::instance()) QCoreApplication::exit(0);
}

std::string TApplication::Title() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_title.empty() ? std::string(tv::kProgramTitle) : m_title;
}

void TApplication::SetTitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_title = title;
}

void TApplication::ProcessMessages() {
  if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

void TApplication::ShowException(const std::exception* e) {
  const std::string text = e ? e->what() : "";
  WriteLog("未处理的异常：" + text);
  shell::ShowMessage(text);
}

void TApplication::Reset() {
  ShowMainForm = true;
  m_terminated = false;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_title.clear();
}

namespace shell {

void ShowMessage(const std::string& text) {
  plat::BoxRequest request;
  request.text = text;
  request.caption = Application.Title();
  request.icon = plat::BoxIcon::None;
  request.buttons = plat::BoxButtons::Ok;
  request.style = plat::BoxStyle::System;
  plat::UiService::ShowBox(request);
}

}  // namespace shell
