#pragma once
// Traces to the outside debug viewer and the gated day-log wrappers through which the main program
// traces and logs. Callable from any thread.
#include <string>

#include "WinMsg.h"

struct AppContext;

namespace shell {

// The title of the outside debug viewer's window.
inline constexpr char kDebugViewTitle[] = "FERROWICK DEBUG";

// The viewer's window, or 0 when none is open.
plat::HWND FindDebugView();

// Sends the text to the viewer with WM_COPYDATA (dwData = code, the GBK bytes of the text and a
// terminating zero byte, no sender window) and waits for it to take it. Nothing when `view` is 0 or
// `enabled` is false. Secrets in the text are masked first; a text without a GBK form is not sent
// (one day-log line says so).
void SendDebugTrace(plat::HWND view, int code, const std::string& text, bool enabled);

// The day log (WriteLog, no title or detail) when `enabled`.
void WriteLogIf(const std::string& text, bool enabled);
// The day log, or the MQTT day log, when the context's log switch (INI timelog) is on.
void WriteRunLog(const AppContext& ctx, const std::string& text);
void WriteMqLog(const AppContext& ctx, const std::string& text);

}  // namespace shell
