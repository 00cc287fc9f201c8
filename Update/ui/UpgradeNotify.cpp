/*
 * A notification goes to the caller's window in one of two ways. Without a version it is a send
 * with a timeout whose result is returned. With a version the buffer goes as a data block, and the
 * function returns true after sending.
 */
#include "UpgradeNotify.h"

#include "UpdateRun.h"
#include "UpdateShell.h"
#include "WinMsg.h"

namespace upd::ui {

bool SendUpgradeNotify(long long hwnd, int wParam, const std::string& version) {
  if (hwnd == 0) return false;
  const auto handle = static_cast<plat::HWND>(hwnd);
  if (!plat::IsWindow(handle)) {
    UpdateLog("通知" + std::to_string(wParam) + "的目标窗口" + std::to_string(hwnd) + "不存在");
    return false;
  }
  if (version.empty()) {
    intptr_t result = 0;
    return plat::SendMessageTimeout(handle, plat::WM_UPGRADE_NOTIFY, wParam, 0, plat::kDefaultSendTimeoutMs, &result);
  }
  const std::string buffer = VersionBuffer(version);
  plat::SendData(handle, plat::WM_UPGRADE_NOTIFY, wParam, static_cast<intptr_t>(buffer.size()), buffer);
  return true;
}

}  // namespace upd::ui
