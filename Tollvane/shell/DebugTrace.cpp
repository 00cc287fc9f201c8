/*
 * Sends trace texts to an outside debug viewer's window, found by its title, and writes the day
 * log behind a switch; the caller looks the window up once with FindDebugView and passes it to
 * each SendDebugTrace.
 */
#include "DebugTrace.h"

#include "Gbk.h"
#include "LogFile.h"

namespace shell {

plat::HWND FindDebugView() { return plat::FindWindow("", kDebugViewTitle); }

void SendDebugTrace(plat::HWND view, int code, const std::string& text, bool enabled) {
  if (view == 0 || !enabled) return;
  std::string gbk;
  // Masking comes before the conversion, so the viewer only ever receives the masked text.
  if (!plat::Utf8ToGbk(MaskSecrets(text), gbk)) {
    WriteLog("调试信息未发送：内容无法转为GBK编码");
    return;
  }
  gbk.push_back('\0');  // the record counts the terminating zero
  plat::SendCopyData(view, 0, code, gbk);
}

void WriteLogIf(const std::string& text, bool enabled) {
  if (enabled) WriteLog(text);
}

}  // namespace shell
