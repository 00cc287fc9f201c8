#pragma once
// The shell's "open" of a web address: every page the programs show in the user's browser goes
// through OpenUrl, which hands the address to the desktop's opener (xdg-open).
//
// With the environment variable TV_URL_RECORD naming a file, the address is appended to that file
// (one line each) instead, so that a run of the real program can be checked without a browser.
#include <string>

namespace plat {

// True when the opener was started (or the address recorded); the callers do not check it.
bool OpenUrl(const std::string& url);

}  // namespace plat
