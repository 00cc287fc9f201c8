/*
 * Wraps plat::UiService::ShowBox in four fixed combinations of caption, icon, buttons and style,
 * passing the text through unchanged.
 */
#include "TdkBoxes.h"

#include "CloudLogin.h"
#include "UiService.h"

namespace tdk {
namespace {

int Show(const std::string& text, const std::string& caption, plat::BoxIcon icon, plat::BoxButtons buttons,
         plat::BoxStyle style) {
  plat::BoxRequest request;
  request.text = text;
  request.caption = caption;
  request.icon = icon;
  request.buttons = buttons;
  request.style = style;
  return plat::UiService::ShowBox(request);
}

}  // namespace

void ShowMessage(const std::string& text) {
  Show(text, kProgramTitle, plat::BoxIcon::None, plat::BoxButtons::Ok, plat::BoxStyle::System);
}

void ShowInfoBox(const std::string& text) {
  Show(text, "信息提示", plat::BoxIcon::Information, plat::BoxButtons::Ok, plat::BoxStyle::Program);
}

void ShowErrorBox(const std::string& text) {
  Show(text, "信息提示", plat::BoxIcon::Error, plat::BoxButtons::Ok, plat::BoxStyle::Program);
}

bool ShowQuestionBox(const std::string& text) {
  // Any result other than plat::IDOK gives false.
  return Show(text, "信息提示", plat::BoxIcon::Question, plat::BoxButtons::OkCancel, plat::BoxStyle::Program) ==
         plat::IDOK;
}

}  // namespace tdk
