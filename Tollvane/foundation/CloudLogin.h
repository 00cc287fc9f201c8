#pragma once
// The cloud login of the main program: the account or device login at start-up and from the login
// dialog, the silent re-login every 12 hours, and the local address look-up of the start-up dialog.
// The window parts (dialog, menus, timer) are in ui/FrmLogin.h.
#include <array>
#include <functional>
#include <memory>
#include <string>

class CSKPMgr;
struct AppContext;

// The login record: ten texts of which [7] is the user name, [8] the password and [9] the
// taxpayer number; the others are not read.
using __LOGIN_INFO = std::array<std::string, 10>;
__LOGIN_INFO MakeLoginInfo(const std::string& user, const std::string& password, const std::string& taxNo);

// The program title, the main window's caption after a silent re-login.
inline constexpr const char* kProgramTitle = "Trelmark";

// Logs in: the device login (vexaLogin) when the user is m_last_user and the password is
// m_deviceCode, the account login (UserLogin) otherwise. Before trying it sets m_fpname and
// m_nsrsbh and clears m_isLogin. On success it creates the disk manager when there is none and the
// SKPLib folder exists, sets m_isLogin for an account login, asks the cloud for the two codes of
// the WeChat pages and builds m_bindUrl and m_remarkQrUrl. A failure shows "登录失败," + the
// reason in an error box when withBox is set. Blocks the calling thread for the requests.
bool LoginToCloud(AppContext& ctx, const __LOGIN_INFO& info, bool withBox);

// The error text of the last failed LoginToCloud on this thread ("" after a success).
std::string LastLoginError();

// The 12-hour re-login (the window's tmRefresh handler calls it): writes "开始重新登陆...." to the
// day log and logs in silently with the stored account; a device login renews itself with
// today's device password (m_deviceCode is brought up to date). True on success.
bool SilentRelogin(AppContext& ctx);

// How LoginToCloud makes the disk manager for the SKPLib folder; the main program installs the
// real one at start-up. Without a factory no manager is made.
using SkpMgrFactory = std::function<std::shared_ptr<CSKPMgr>(const std::string& skpLibPath)>;
void SetSkpMgrFactory(SkpMgrFactory factory);

// The program INI the login dialog and the logout read and write: set by the main program; by
// default m_appPath + the program file's name + ".INI".
void SetProgramIniFile(const std::string& path);
std::string ProgramIniFile(const AppContext& ctx);

// The last local IPv4 address beginning with "192" among the host's addresses, or "".
std::string GetLocalIp();
