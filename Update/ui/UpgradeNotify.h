#pragma once
// The notification message (WM_UPGRADE_NOTIFY, 2088) from the updater to the window its caller
// named. An address in lParam would mean nothing in the receiving process, so a version travels as
// the 16-byte buffer in the message's data block, and lParam then holds the buffer's length (16);
// without a version lParam is 0 and no data is sent.
#include <string>

namespace upd::ui {

// Sends and waits for the receiver; false when hwnd is 0 or the window did not take the message.
bool SendUpgradeNotify(long long hwnd, int wParam, const std::string& version);

}  // namespace upd::ui
