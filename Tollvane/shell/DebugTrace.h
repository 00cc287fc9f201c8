#pragma once
// Traces to the outside debug viewer, and the day log behind a switch. Callable from any thread.
// (The run log and MQTT log behind the INI switch timelog are WriteRunLog / WriteMqLog of RunLog.h.)
#include <string>

#include "WinMsg.h"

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

}  // namespace shell
