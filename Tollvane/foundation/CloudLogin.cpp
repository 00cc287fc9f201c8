/*
 * Logs the main program into the cloud through a BrInvoice object, chooses between the account and
 * the device login, and on success fills the context with the disk manager and the WeChat page
 * addresses. SilentRelogin brings the device password up to date and then reuses LoginToCloud.
 * g_mutex guards the disk-manager factory and the INI path, which the main program sets before
 * use. The error text of a failed login is kept per thread, and GetLocalIp looks up a local IPv4
 * address.
 */
#include "CloudLogin.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "AppContext.h"
#include "BrInvoice.h"
#include "LogFile.h"
#include "Paths.h"
#include "UiService.h"

namespace {

std::mutex g_mutex;
SkpMgrFactory g_skpFactory;
std::string g_iniFile;
// Kept per thread, so a login on one thread never overwrites the error another thread reads
// through LastLoginError.
thread_local std::string t_lastLoginError;

void ErrorBoxProgram(const std::string& text) {
  plat::BoxRequest request;
  request.text = text;
  request.caption = "信息提示";
  request.icon = plat::BoxIcon::Error;
  request.buttons = plat::BoxButtons::Ok;
  request.style = plat::BoxStyle::Program;
  plat::UiService::ShowBox(request);
}

void KeepIfIpv4(const sockaddr* address, std::string& last) {
  if (!address || address->sa_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = {0};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return;
  if (std::string(text).rfind("192", 0) == 0) last = text;
}

}  // namespace

__LOGIN_INFO MakeLoginInfo(const std::string& user, const std::string& password, const std::string& taxNo) {
  // Value-initialised, so the seven slots that are not read stay empty strings.
  __LOGIN_INFO info{};
  info[7] = user;
  info[8] = password;
  info[9] = taxNo;
  return info;
}

void SetSkpMgrFactory(SkpMgrFactory factory) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_skpFactory = std::move(factory);
}

void SetProgramIniFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_iniFile = path;
}

std::string ProgramIniFile(const AppContext& ctx) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The lock is released before the default path is built, so it is held only while g_iniFile is
    // read.
    if (!g_iniFile.empty()) return g_iniFile;
  }
  // m_appPath is joined with no separator added; for example, "/opt/app/" and a program named
  // "tool" give "/opt/app/tool.INI".
  return ctx.m_appPath + plat::ProgramFile().filename().string() + ".INI";
}

std::string LastLoginError() { return t_lastLoginError; }

bool LoginToCloud(AppContext& ctx, const __LOGIN_INFO& info, bool withBox) {
  const std::string& user = info[7];
  const std::string& password = info[8];
  const std::string& taxNo = info[9];
  ctx.m_fpname = user;
  ctx.m_nsrsbh = taxNo;
  ctx.m_isLogin = false;

  // The device login is recognised only by this pair: the user of the last successful login
  // together with the current device code. Any other pair uses the account login.
  const bool device = user == ctx.m_last_user.get() && password == ctx.m_deviceCode;
  BrInvoice invoice(ctx);
  const int code = device ? invoice.VexaLogin(taxNo, user, password) : invoice.UserLogin(taxNo, user, password);
  if (code != 0) {
    t_lastLoginError = invoice.GetErrorMsg();
    if (withBox) ErrorBoxProgram("登录失败," + invoice.GetErrorMsg());
    return false;
  }
  t_lastLoginError.clear();

  if (!ctx.SkpMgr()) {
    std::error_code ec;
    if (!ctx.m_skpLibPath.empty() && std::filesystem::is_directory(ctx.m_skpLibPath, ec)) {
      SkpMgrFactory factory;
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The factory is copied under the lock and called after it is released, so building the
        // manager never blocks SetSkpMgrFactory or ProgramIniFile.
        factory = g_skpFactory;
      }
      if (factory) ctx.SetSkpMgr(factory(ctx.m_skpLibPath));
    }
  }
  // A device login leaves m_isLogin false, which is what lets IsDeviceLogin recognise it at the
  // next renewal.
  if (!device) ctx.m_isLogin = true;

  // GetDesEncrypt gives "" on failure, and the login still succeeds; the addresses below are then
  // built with an empty code.
  const std::string code1 = invoice.GetDesEncrypt(ctx.m_taxpayer_id.get() + ",1", CloudDesKey());
  const std::string code2 = invoice.GetDesEncrypt(ctx.m_keyno.get(), CloudDesKey());

  const std::string fpname = ctx.m_fpname.get();
  // Remembering the user here lets a later login with this user and m_deviceCode take the device
  // path.
  if (!fpname.empty()) ctx.m_last_user = fpname;

  ctx.m_bindUrl = ctx.m_wxurl + "/Halvex-wechat/weixin/" + "zhbd/skpbd1.html?code=" + code1 +
                  "&username=" + ctx.m_user_id.get() + "&nsrsbh=" + taxNo;
  ctx.m_remarkQrUrl = ctx.m_wxurl + "/Halvex-wechat/weixin/" + "wyfp/vexa.html?remark=" + "&code=" + code2;
  return true;
}

bool SilentRelogin(AppContext& ctx) {
  WriteLog("开始重新登陆....");
  const std::string user = ctx.m_fpname.get();
  const std::string taxNo = ctx.m_nsrsbh.get();
  std::string password = ctx.m_fppwd.get();
  // m_deviceCode and m_last_user are set before calling LoginToCloud so that its device test
  // matches this user and the new password and chooses vexaLogin.
  if (IsDeviceLogin(ctx)) {
    // The stored account of a device login is the device itself; its password changes daily.
    password = MakeDeviceCode(taxNo, user, NowDateTime());
    ctx.m_deviceCode = password;
    ctx.m_last_user = user;
  }
  return LoginToCloud(ctx, MakeLoginInfo(user, password, taxNo), false);
}

std::string GetLocalIp() {
  std::string last;
  char host[128] = {0};
  // The buffer is zeroed and gethostname is given one byte less, so the name always ends with a
  // terminating zero.
  if (gethostname(host, sizeof host - 1) != 0) return {};
  // The host name's addresses first, then those of the interfaces: on this system the name often
  // resolves to loopback only, while the interfaces carry the local network addresses.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
    for (addrinfo* a = found; a; a = a->ai_next) KeepIfIpv4(a->ai_addr, last);
    freeaddrinfo(found);
  }
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) == 0) {
    for (ifaddrs* i = interfaces; i; i = i->ifa_next) KeepIfIpv4(i->ifa_addr, last);
    freeifaddrs(interfaces);
  }
  return last;
}
