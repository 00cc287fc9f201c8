/*
 * Routes issuing's log and trace output: day log entries are written only when a flag or the
 * context's timelog switch is on, and traces go to whatever sink SetTraceSink installed last.
 */
#include "IssueLog.h"

#include <mutex>

#include "AppContext.h"
#include "LogFile.h"

namespace IssueLog {
namespace {

std::mutex g_sinkMutex;
TraceSink g_sink;

}  // namespace

void SetTraceSink(TraceSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sink = std::move(sink);
}

void Trace(int code, const std::string& text, bool enabled) {
  if (!enabled) return;
  TraceSink sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    // The sink is copied under the lock and called outside it, so a slow sink never blocks
    // SetTraceSink or other tracing threads.
    sink = g_sink;
  }
  if (!sink) return;
  try {
    sink(code, text, enabled);
  } catch (...) {
    // A trace never stops the work it describes.
  }
}

void LogIf(const std::string& text, bool enabled) {
  if (enabled) WriteLog(text);
}

void RunLog(const AppContext& ctx, const std::string& text) {
  if (ctx.m_timelog) WriteLog(text);
}

}  // namespace IssueLog
