/*
 * Fills a scanned title record into the invoice in one of two ways. FillTitleRecord uses
 * list-position fill when ctx.m_fillserver is 1 and FillTitle otherwise. List-position fill runs
 * only when the INI listfill is 1 and uses the pp_ settings. Errors come back as a code plus text,
 * and exceptions become -1.
 */
#include "TitleFill.h"

#include "AppContext.h"
#include "BrMakeDZFPSKP.h"
#include "CloudLogin.h"
#include "Ini.h"
#include "TitleServices.h"

namespace titles {

// Defaults: listfill 0 (off), positions 1, offsets 30. The zp_ values are read, but only the pp_
// values are used here.
PositionSettings ReadPositionSettings(const AppContext& ctx) {
  PositionSettings s;
  plat::TIniFile ini(ProgramIniFile(ctx));
  s.listfill = ini.ReadInteger("SETTING", "listfill", 0);
  s.ppX = ini.ReadInteger("SETTING", "pp_title_x", 1);
  s.ppY = ini.ReadInteger("SETTING", "pp_title_y", 1);
  s.ppOffset = ini.ReadInteger("SETTING", "pp_offset", 30);
  s.zpShow = ini.ReadInteger("SETTING", "zp_show", 0);
  s.zpX = ini.ReadInteger("SETTING", "zp_title_x", 1);
  s.zpY = ini.ReadInteger("SETTING", "zp_title_y", 1);
  s.zpOffset = ini.ReadInteger("SETTING", "zp_offset", 30);
  return s;
}

// For callers that do not need to know whether the notice was shown.
int ListFillTitle(AppContext& ctx, const std::string& record, std::string& error) {
  bool noticeShown = false;
  return ListFillTitle(ctx, record, error, noticeShown);
}

// With listfill off, the notice is shown and -1 returned with error untouched. noticeShown lets
// the caller avoid a second message.
int ListFillTitle(AppContext& ctx, const std::string& record, std::string& error, bool& noticeShown) {
  noticeShown = false;
  const PositionSettings s = ReadPositionSettings(ctx);
  if (s.listfill != 1) {
    ShowMessage(kListFillOffNotice);
    noticeShown = true;
    return -1;
  }
  BrMakeDZFPSKP maker(ctx);
  const int r = maker.FillTitlePosition(record, s.ppX, s.ppY, s.ppOffset);
  if (r != 0) error = maker.GetErrorMsg();
  return r;
}

// An empty error falls back to the generic failure text.
std::string FillFailureText(const std::string& error) { return error.empty() ? "抬头填充失败!" : error; }

// noticeShown is optional and reset first. Any std::exception becomes -1 with its what() text as
// the error.
int FillTitleRecord(AppContext& ctx, const std::string& record, std::string& error, bool* noticeShown) {
  error.clear();
  bool notice = false;
  if (noticeShown) *noticeShown = false;
  try {
    if (ctx.m_fillserver == 1) {
      const int r = ListFillTitle(ctx, record, error, notice);
      if (noticeShown) *noticeShown = notice;
      return r;
    }
    BrMakeDZFPSKP maker(ctx);
    const int r = maker.FillTitle(record);
    if (r != 0) error = maker.GetErrorMsg();
    return r;
  } catch (const std::exception& e) {
    error = e.what();
    return -1;
  }
}

}  // namespace titles
