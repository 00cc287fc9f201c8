/*
 * Fills the application context from the program INI and SERVER.INI, builds the folder tree beside
 * the program folder and hands database work to the invoice database. Every path comes from
 * m_appPath, so SetProgramPaths must run before any other function here. LoadConfig reads the
 * [SETTING] switches and web addresses, then calls MakeFolderTree, which sets m_dataPath before
 * the database templates are copied into it. LoadSettingsAndLogin reads the account and server
 * addresses and may log in. Both can share one IniSnapshot reading of the program INI or read
 * their own. Folders that cannot be made are logged, not raised.
 */
#include "Config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <sqlite3.h>
#include <system_error>

#include "AppContext.h"
#include "Application.h"
#include "CloudLogin.h"
#include "Gbk.h"
#include "Ini.h"
#include "InvoiceDatabase.h"
#include "LogFile.h"
#include "Paths.h"
#include "Publicfunc.h"
#include "Usage.h"
#include "VeskDESComp.h"

#ifndef TV_FILE_VERSION
// Used when the build defines no version; ProgramFileVersion returns it and LoadConfig turns it
// into m_version through FormatVersion.
#define TV_FILE_VERSION "1.0.3.27"
#endif

namespace fs = std::filesystem;

namespace shell {
namespace {

// The section of the program switches; the [DEFAULT] and SERVER.INI [CONNECT] sections are named
// where they are read.
constexpr char kSetting[] = "SETTING";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Folder texts end in the separator, so the callers can append names with plain "+".
std::string Folder(const fs::path& p) { return plat::WithTrailingSlash(p); }

// Makes one folder when it is missing and syncs its entry into the folder above (also for one
// found there: a start that died before its sync may have left it only in memory). A failure goes
// to the day log and is otherwise ignored.
std::string MakeFolder(const std::string& parent, const std::string& name) {
  // For example, parent "/opt/tv/" and name "data" give "/opt/tv/data/".
  const std::string folder = Folder(fs::path(parent) / name);
  // The folder text is returned even when making it failed, so the context fields are filled in
  // any case.
  if (!plat::MakeFolders(folder, true)) WriteLog("无法创建文件夹：" + folder);
  return folder;
}

}  // namespace

std::string ProgramFileVersion() { return TV_FILE_VERSION; }

std::string FormatVersion(const std::string& fileVersion) {
  const auto dot = fileVersion.rfind('.');
  if (dot == std::string::npos) return fileVersion;
  std::string last = fileVersion.substr(dot + 1, 5);
  if (last.size() < 4) last = "0" + last;
  return fileVersion.substr(0, dot) + last;
}

void SetProgramPaths(AppContext& ctx, const fs::path& programFolder) {
  ctx.m_appPath = Folder(programFolder);
  ctx.m_caLibPath = ctx.m_appPath + "CALib/";
  ctx.m_skpLibPath = ctx.m_appPath + "SKPLib/";
  ctx.m_varnockFile = ctx.m_caLibPath + "Varnock.dll";
}

// These three append a bare file name to m_appPath, which relies on its trailing "/".
std::string ProgramIniPath(const AppContext& ctx) { return ProgramIniFile(ctx); }
std::string ServerIniPath(const AppContext& ctx) { return ctx.m_appPath + "SERVER.INI"; }
std::string HeartIniPath(const AppContext& ctx) { return ctx.m_appPath + "heart.ini"; }

std::string SetIniPath(const AppContext& ctx) {
  const std::string nsrsbh = ctx.m_nsrsbh.get();
  // An empty taxpayer number, or one that fails IsSafeFileName, yields "", which callers must take
  // as no file.
  if (!IsSafeFileName(nsrsbh)) return "";
  return ctx.m_appPath + nsrsbh + "/set.ini";
}

std::string ReadUpgradeUrl(const fs::path& upgradeXml) {
  std::ifstream in(upgradeXml, std::ios::binary);
  if (!in) return "";
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find("<url>");
  const auto close = text.find("</url>");
  if (open == std::string::npos || close == std::string::npos || open >= close) return "";
  std::string url = text.substr(open + 5, close - open - 5);
  // A text that is not valid UTF-8 is taken as GBK and converted; a failed conversion gives "".
  if (!plat::IsValidUtf8(url)) {
    std::string utf8;
    if (!plat::GbkToUtf8(url, utf8)) return "";
    url = utf8;
  }
  return url;
}

void LoadConfig(AppContext& ctx, const plat::IniSnapshot* shared) {
  std::unique_ptr<plat::IniSnapshot> own;
  // The INI is read here only without a shared snapshot; `own` keeps that reading alive until the
  // function ends.
  if (!shared) own = std::make_unique<plat::IniSnapshot>(ProgramIniPath(ctx));
  const plat::IniSnapshot& ini = shared ? *shared : *own;
  // timelog and setcopy are true only for exactly 1: setcopy 2 is false, and a missing setcopy is
  // true by its default.
  ctx.m_timelog = ini.ReadInteger(kSetting, "timelog", 0) == 1;
  ctx.m_checkkey = ini.ReadInteger(kSetting, "checkkey", 1);
  ctx.m_yuntitle = ini.ReadString(kSetting, "yuntitle", "0");
  ctx.m_setcopy = ini.ReadInteger(kSetting, "setcopy", 1) == 1;
  ctx.m_htname = ini.ReadString(kSetting, "htname", "");
  ctx.m_vkhead = ini.ReadString(kSetting, "vkhead", "");
  ctx.m_wistrel = ini.ReadInteger(kSetting, "Wistrel", 0);
  ctx.m_checkup = ini.ReadInteger(kSetting, "checkup", 1);
  WriteLog("Wistrel=" + std::to_string(ctx.m_wistrel));
  ctx.m_delmode = ini.ReadInteger(kSetting, "delmode", 0);
  ctx.m_killmode = ini.ReadInteger(kSetting, "killmode", 0);
  ctx.m_fillserver = ini.ReadInteger(kSetting, "fillserver", 0);
  ctx.m_mqmode = ini.ReadInteger(kSetting, "mqmode", 1);
  ctx.m_addjspmode = ini.ReadInteger(kSetting, "addjspmode", 1);
  ctx.m_uploadsj = ini.ReadInteger(kSetting, "uploadsj", 1);
  // The record page's code is enciphered with a key the record server shares; an installation
  // whose server uses another one names it here. An empty value would encipher with no key at all.
  const std::string recordKey = ini.ReadString(kSetting, "recordkey", kDefaultRecordPageKey);
  SetRecordPageKey(recordKey.empty() ? std::string(kDefaultRecordPageKey) : recordKey);
  WriteLog("mqmode=" + std::to_string(ctx.m_mqmode));
  WriteLog("delmode=" + std::to_string(ctx.m_delmode));
  WriteLog("killmode=" + std::to_string(ctx.m_killmode));
  WriteLog("fillserver=" + std::to_string(ctx.m_fillserver));

  ctx.m_sj_ip = ini.ReadString("DEFAULT", "sj_ip", "");
  ctx.m_sj_port = ini.ReadString("DEFAULT", "sj_port", "");
  ctx.m_sj_cbdz = ini.ReadString("DEFAULT", "sj_cbdz", "");

  std::string fpurl = ini.ReadString(kSetting, "FPURL", "");
  // The domain check is a substring test on the whole text; an empty FPURL, or one without the
  // domain, becomes the built-in site address.
  if (fpurl.empty() || !Contains(fpurl, kBuiltinSiteDomain)) fpurl = kBuiltinSiteUrl;
  ctx.m_fpurl = fpurl;
  // The help, registration and password pages all derive from the checked FPURL.
  ctx.m_faqUrl = fpurl + "/dzfp-web/helptheme-422.html";
  ctx.m_regUrl = fpurl + "/dzfp-web/u-reg.html";
  ctx.m_forgetUrl = fpurl + "/dzfp-web/entAction.do?method=forget";

  ctx.m_version = FormatVersion(ProgramFileVersion());

  const fs::path upgradeXml = fs::path(ctx.m_appPath) / "Upgrade.xml";
  std::error_code ec;
  // Without Upgrade.xml, m_upgradeUrl is left as it was; an error from exists() counts as a
  // missing file.
  if (fs::exists(upgradeXml, ec)) {
    ctx.m_upgradeUrl = ReadUpgradeUrl(upgradeXml);
    // Any address without "tollvane", including the "" of a missing tag, is replaced by the
    // built-in one.
    if (!Contains(ctx.m_upgradeUrl, "tollvane")) {
      WriteLog(std::string("升级地址非法，自动设置") + kBuiltinUpgradeUrl);
      ctx.m_upgradeUrl = kBuiltinUpgradeUrl;
    }
  }

  // Must come before the copies below, since it sets m_dataPath.
  MakeFolderTree(ctx);

  const fs::path app(ctx.m_appPath);
  // The template data3_base.db becomes data3.db, while base.db3 keeps its name; an existing target
  // is never overwritten.
  CopyTemplateIfMissing(app / "data3_base.db", fs::path(ctx.m_dataPath) / "data3.db");
  CopyTemplateIfMissing(app / "base.db3", fs::path(ctx.m_dataPath) / "base.db3");
}

void MakeFolderTree(AppContext& ctx) {
  std::error_code ec;
  // weakly_canonical resolves ".." against the disk; on error the lexical form drops it without
  // touching the disk: "/opt/tv/bin/" gives root "/opt/tv/".
  fs::path parent = fs::weakly_canonical(fs::path(ctx.m_appPath) / "..", ec);
  if (ec) parent = (fs::path(ctx.m_appPath) / "..").lexically_normal();
  const std::string root = Folder(parent);

  ctx.m_dataPath = MakeFolder(root, "data");
  ctx.m_hxFilePath = MakeFolder(root, "hx_file");
  MakeFolder(ctx.m_hxFilePath, "dp_in");
  MakeFolder(ctx.m_hxFilePath, "dp_out");
  MakeFolder(ctx.m_hxFilePath, "dp_back");
  const std::string fpFile = MakeFolder(root, "fp_file");
  MakeFolder(fpFile, "sucess");
  ctx.m_yunFilePath = MakeFolder(fpFile, "yun_file");
  // The nested call makes zzfp_file first and then its upload folder; the zzfp_file path itself is
  // not kept in the context.
  MakeFolder(MakeFolder(fpFile, "zzfp_file"), "upload");
  const std::string dzfp = MakeFolder(fpFile, "dzfp_file");
  ctx.m_skFilePath = MakeFolder(fpFile, "sk_file");
  ctx.m_dzfpUploadPath = MakeFolder(dzfp, "upload");
  ctx.m_uploadCloudPath = MakeFolder(dzfp, "upload_cloud");
  // gen lies three levels below root: fp_file/dzfp_file/upload_cloud/gen.
  ctx.m_genCloudPath = MakeFolder(ctx.m_uploadCloudPath, "gen");
}

bool CopyTemplateIfMissing(const fs::path& from, const fs::path& to) { return InvoiceDatabase::CopyTemplate(from, to); }

// The database file, its damage and its replacement are the invoice database's (InvoiceDatabase.h).
int OpenDatabase(AppContext& ctx) { return InvoiceDatabase::Open(ctx); }

void CloseDatabase(AppContext& ctx) { InvoiceDatabase::Close(ctx); }

bool CheckUpgradeFiles(const std::string& appPath) {
  std::error_code ec;
  for (const char* name : {"Upgrade.exe", "Mendpost.exe", "Upgrade.xml"}) {
    // The first missing file ends the check; an error from exists() counts as missing.
    if (!fs::exists(fs::path(appPath) / plat::MapFileName(name), ec)) return false;
  }
  return true;
}

bool IsValidIPv4(const std::string& text) {
  if (text.empty()) return false;
  in_addr addr{};
  // inet_aton returns 0 for text it cannot parse; forms such as "10.1" are accepted and read as
  // 10.0.0.1.
  if (::inet_aton(text.c_str(), &addr) == 0) return false;
  return addr.s_addr != INADDR_NONE;
}

int LoadSettingsAndLogin(AppContext& ctx, const StartupProgress& progress, const plat::IniSnapshot* shared) {
  // The call is skipped when the caller passed an empty callback.
  auto step = [&](int position, const std::string& text) {
    if (progress) progress(position, text);
  };
  step(70, "正在启动登陆...");

  std::unique_ptr<plat::IniSnapshot> own;
  if (!shared) own = std::make_unique<plat::IniSnapshot>(ProgramIniPath(ctx));
  const plat::IniSnapshot& ini = shared ? *shared : *own;
  const std::string localip = ini.ReadString(kSetting, "localip", "");
  const std::string fpname = ini.ReadString(kSetting, "fpname", "");
  const std::string fppwd = ini.ReadString(kSetting, "fppwd", "");
  const std::string fpnsr = ini.ReadString(kSetting, "fpnsr", "");
  int autologin = ini.ReadInteger(kSetting, "autologin", 0);
  ctx.m_mqttname = ini.ReadString(kSetting, "mqttname", "");
  ctx.m_mqttpwd = ini.ReadString(kSetting, "mqttpwd", "");
  ctx.m_upload_pdf = ini.ReadInteger(kSetting, "upload_pdf", 0);
  // An empty INI value falls back to the built-in broker account; the two fields fall back
  // independently.
  if (ctx.m_mqttname.empty()) ctx.m_mqttname = kDefaultMqttName;
  if (ctx.m_mqttpwd.empty()) ctx.m_mqttpwd = kDefaultMqttPwd;

  // The DES component is made on the first call and kept in the context for later ones.
  if (!ctx.m_Des) ctx.m_Des = std::make_shared<TVeskDESComp>();
  std::string plain;
  try {
    // A stored password whose decipher throws leaves the password empty instead of stopping the
    // start-up.
    plain = ctx.m_Des->DecryStrHex(fppwd, DesPasswordKey());
  } catch (const std::exception&) {
    plain.clear();
  }
  ctx.m_fpname = fpname;
  ctx.m_fppwd = plain;

  // The auto argument "1" forces a login even when the INI says autologin 0.
  if (ctx.m_auto == "1") autologin = 1;
  ctx.m_fp_mode = ini.ReadString(kSetting, "FP_MODE", "1");

  // An empty localip is taken from the machine; a non-empty one must parse, or the start-up stops.
  if (localip.empty()) {
    ctx.m_localip = GetLocalIp();
  } else if (!IsValidIPv4(localip)) {
    ShowMessage("localip地址不合法");
    return 0;
  } else {
    ctx.m_localip = localip;
  }

  // SERVER.INI is always read afresh here, never from a shared snapshot.
  const plat::IniSnapshot server(ServerIniPath(ctx));
  ctx.m_requrl = server.ReadString("CONNECT", "REQURL", "");
  ctx.m_buyurl = server.ReadString("CONNECT", "BUYURL", "");
  ctx.m_wxurl = server.ReadString("CONNECT", "WXURL", "");
  ctx.m_kpurl = server.ReadString("CONNECT", "KPURL", "");
  if (ctx.m_buyurl.empty()) ctx.m_buyurl = kBuiltinBuyUrl;
  ctx.m_xcurl = server.ReadString("CONNECT", "XCURL", "");
  if (ctx.m_xcurl.empty()) ctx.m_xcurl = kBuiltinXcUrl;
  // Built after the BUYURL fallback, so the shop address always has a base.
  ctx.m_shopUrl = ctx.m_buyurl + "smqgm.do?method=gm&code=";
  if (ctx.m_wxurl.empty()) ctx.m_wxurl = kBuiltinWebRoot;
  ctx.m_upurl = server.ReadString("CONNECT", "UPURL", "");

  // Only FP_MODE "1" needs REQURL; other modes go on with it empty.
  if (ctx.m_fp_mode == "1" && ctx.m_requrl.empty()) {
    ShowMessage("请设置SERVICE.INI中的服务地址REQURL=");
    return 0;
  }

  if (autologin == 1 || fpname.empty()) {
    std::string user = fpname, password = plain, taxNo = fpnsr;
    // Without a stored account, the login uses the last user, the device code as password and the
    // context's taxpayer number.
    if (fpname.empty()) {
      user = ctx.m_last_user.get();
      password = ctx.m_deviceCode;
      taxNo = ctx.m_nsrsbh.get();
    }
    step(80, "开始自动登录...");
    // The login's result only moves the progress; the function returns 1 either way.
    if (LoginToCloud(ctx, MakeLoginInfo(user, password, taxNo), true)) step(90, "自动登陆成功...");
  }
  return 1;
}

std::string NormalizeKeyNo(const std::string& keyno) {
  // Characters, not bytes: a multi-byte character counts once.
  std::size_t chars = 0;
  std::size_t cutAt = keyno.size();
  for (std::size_t i = 0; i < keyno.size(); ++i) {
    // A byte of the form 10xxxxxx continues a UTF-8 character; each other byte starts one, and
    // cutAt becomes the byte index where the third character starts.
    if ((static_cast<unsigned char>(keyno[i]) & 0xC0) != 0x80) {
      if (chars == 2) cutAt = i;
      ++chars;
    }
  }
  // "AB12345" (7 characters) gives "12345"; "中文ABC" has 5 characters and stays whole; "中文ABCD" is
  // cut at byte 6 and gives "ABCD".
  if (chars <= 5) return keyno;
  return keyno.substr(cutAt);
}

}  // namespace shell
