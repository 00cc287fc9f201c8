// The plain boxes live apart from the logger so that programs and tests that only log do not
// need the user-interface service.
#include "LogFile.h"
#include "UiService.h"

namespace {

int Show(const std::string& text, const std::string& caption, plat::BoxIcon icon, plat::BoxButtons buttons) {
  plat::BoxRequest request;
  request.text = text;
  request.caption = caption;
  request.icon = icon;
  request.buttons = buttons;
  request.style = plat::BoxStyle::System;
  return plat::UiService::ShowBox(request);
}

}  // namespace

void ErrorBox(const std::string& text, const std::string& caption) {
  Show(text, caption, plat::BoxIcon::Error, plat::BoxButtons::Ok);
}

void InfoBox(const std::string& text, const std::string& caption) {
  Show(text, caption, plat::BoxIcon::Information, plat::BoxButtons::Ok);
}

int AskYesNo(const std::string& text, const std::string& caption) {
  return Show(text, caption, plat::BoxIcon::None, plat::BoxButtons::YesNo);
}
