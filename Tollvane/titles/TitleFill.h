#pragma once
// Filling one title record into the invoicing screen, as the fill page and the search results do.
#include <string>

struct AppContext;

namespace titles {

// The position settings of the program INI [SETTING] (read at each use).
struct PositionSettings {
  int listfill = 0;
  int ppX = 1, ppY = 1, ppOffset = 30;  // pp_title_x, pp_title_y, pp_offset
  int zpShow = 0;                       // zp_show
  int zpX = 1, zpY = 1, zpOffset = 30;  // zp_title_x, zp_title_y, zp_offset
};
PositionSettings ReadPositionSettings(const AppContext& ctx);

// The notice shown when a list fill is asked for while listfill is off.
inline constexpr char kListFillOffNotice[] =
    "如需列表一键填充，请到设置窗口启用列表一键填充，此功能需要打开开具页面";

// listfill 1: the screen-position fill with the pp_ settings (0, or its result with `error` set to
// the builder's error text). Otherwise the notice in a message box and -1 (`error` left empty).
int ListFillTitle(AppContext& ctx, const std::string& record, std::string& error);

// The fill the program is set up for: ListFillTitle when m_fillserver is 1, else the title-fill
// request. `error` gets the text to show on failure; `noticeShown` (when given) tells that the
// list-fill notice was already the message. Exceptions of the fill are caught and turned into -1
// with their message.
int FillTitleRecord(AppContext& ctx, const std::string& record, std::string& error, bool* noticeShown = nullptr);

// The message of a failed fill: its error text, or a plain failure notice when the component
// gave no text.
std::string FillFailureText(const std::string& error);

// ListFillTitle with the notice reported: true when listfill was off and the notice shown.
int ListFillTitle(AppContext& ctx, const std::string& record, std::string& error, bool& noticeShown);

}  // namespace titles
