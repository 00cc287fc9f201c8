/*
 * Keeps process-wide settings behind one mutex: the debug trace callback and the two poster keys.
 * Getters return copies taken under the lock. SendDebugTrace copies the callback under the lock
 * and calls it after releasing it. A trace that itself calls SetDebugTrace therefore does not
 * deadlock.
 */
#include "TitleServices.h"

#include <mutex>

#include "AppContext.h"
#include "SharedTexts.h"
#include "UiService.h"
#include "Usage.h"

namespace titles {
namespace {

std::mutex g_mutex;
DebugTrace g_trace;
std::string g_posterKey = "Rk3mQp8w";
std::string g_xcKey = tv::kXcPosterKeyDefault;

}  // namespace

void SendUsageEvent(AppContext& ctx, const std::string& code) { ::SendUsageEvent(ctx, code); }

void SetDebugTrace(DebugTrace trace) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_trace = std::move(trace);
}

void SendDebugTrace(int code, const std::string& text) {
  DebugTrace trace;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    trace = g_trace;
  }
  // An empty callback drops the trace.
  if (trace) trace(code, text);
}

std::string PosterKey() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_posterKey;
}
void SetPosterKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_posterKey = key;
}
std::string XcPosterKey() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_xcKey;
}
void SetXcPosterKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_xcKey = key;
}

void ShowMessage(const std::string& text) {
  plat::BoxRequest r;
  r.text = text;
  r.caption = tv::kProgramTitle;
  plat::UiService::ShowBox(r);
}

}  // namespace titles
