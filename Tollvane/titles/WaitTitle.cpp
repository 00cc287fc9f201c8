/*
 * Asks BrInvoice for waiting titles and skips an answer whose serial matches the last one seen.
 * Every titled entry goes to the sink with a record stamped with the local time.
 */
#include "WaitTitle.h"

#include <ctime>

#include "BrInvoice.h"
#include "TitleRecord.h"
#include "TitleServices.h"

namespace titles {

std::string NowText() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r is used because the fetch runs on a worker thread.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void FetchWaitingTitles(AppContext& ctx, WaitTitleState state, const PendingTitleSink& sink) {
  std::string serial, payload;
  int r = 0;
  try {
    BrInvoice invoice(ctx);
    r = invoice.GetWaitTitle(state.log, serial, payload);
  } catch (const std::exception&) {
    return;
  }
  if (r != 0) {
    if (state.log) SendDebugTrace(-1, "getWaitTitle 接口获取失败！");
    return;
  }
  if (payload.empty()) return;
  {
    // Overlapping fetches compare and move the serials as one step, so one answer is listed once.
    std::lock_guard<std::mutex> lock(state.mutex);
    const std::string last = state.serial.get();
    // For example, with serial "" and answer "S1", lastSerial is cleared and serial becomes "S1".
    // A repeat of "S1" returns early. "S2" moves "S1" into lastSerial.
    if (last.empty()) {
      state.lastSerial = std::string();
    } else if (last != serial) {
      state.lastSerial = last;
    } else {
      return;
    }
    state.serial = serial;
  }
  std::vector<WaitingTitle> list;
  if (!ReadWaitingTitles(payload, list)) return;
  for (const WaitingTitle& w : list) {
    // Nameless entries are skipped, and each listed title asks to be saved.
    if (w.fields.name.empty()) continue;
    if (sink) sink(w.fields.name, w.remark, TitleRecordText(w.fields, NowText()), true);
  }
}

}  // namespace titles
