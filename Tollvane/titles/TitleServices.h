#pragma once
// What the title windows need from the rest of the program, as replaceable functions, and the two
// keys of the poster addresses (settings with the values every installation has used).
#include <functional>
#include <string>

struct AppContext;

namespace titles {

// Reports a usage event ("02", "03", ...) and returns at once: the program's one sender
// (SendUsageEvent of Usage.h, whose threads the program waits for before the context goes).
void SendUsageEvent(AppContext& ctx, const std::string& code);

// The trace to the outside debug window (code, text): the main window installs its
// SendDebugTrace; without one the trace is dropped.
using DebugTrace = std::function<void(int code, const std::string& text)>;
void SetDebugTrace(DebugTrace trace);
void SendDebugTrace(int code, const std::string& text);

// The key of the customer poster's code and of the Ctrip poster's code (getDesEncrypt).
std::string PosterKey();  // default "Rk3mQp8w"
void SetPosterKey(const std::string& key);
std::string XcPosterKey();  // default tv::kXcPosterKeyDefault
void SetXcPosterKey(const std::string& key);

// A plain message box (the toolkit's box, through the user-interface service).
void ShowMessage(const std::string& text);

}  // namespace titles
