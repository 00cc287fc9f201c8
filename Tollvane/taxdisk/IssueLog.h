#pragma once
// The three log and trace routes that issuing writes to: the day log gated by a flag, the run log
// gated by the program's timelog switch, and the trace to the outside debug window. The window
// installs its trace sender with SetTraceSink (without one, traces go nowhere, as before the
// debug window is found).
#include <functional>
#include <string>

struct AppContext;

namespace IssueLog {

using TraceSink = std::function<void(int code, const std::string& text, bool enabled)>;

// Thread-safe; the sink is called on the caller's thread.
void SetTraceSink(TraceSink sink);
void Trace(int code, const std::string& text, bool enabled);

// Day log entry (message only) when `enabled`.
void LogIf(const std::string& text, bool enabled);

// Day log entry when the program's timelog switch is on.
void RunLog(const AppContext& ctx, const std::string& text);

}  // namespace IssueLog
