#pragma once
// The configuration of the main program: the program INI, SERVER.INI, the folder tree beside the
// program folder, the database templates and the local invoice database, the updater files and
// the version text. Everything here works on the application context alone, so it runs without a
// window; the main window adds what it shows (TfrmMain::LoadConfig).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Ini.h"

struct AppContext;

namespace shell {

// Built-in addresses, used where the configuration leaves an address empty or unusable.
inline constexpr char kBuiltinSiteUrl[] = "https://www.halvex.example";  // FPURL
inline constexpr char kBuiltinSiteDomain[] = "halvex.example";           // FPURL must lie in it
inline constexpr char kBuiltinWebRoot[] = "http://www.halvex.example/";  // WXURL
inline constexpr char kBuiltinBuyUrl[] = "http://www.halvex.example/dzfp-wx/";  // BUYURL
inline constexpr char kBuiltinXcUrl[] = "http://invoice.tripway.example/qrinvoice.html";  // XCURL
inline constexpr char kBuiltinUpgradeUrl[] = "http://update.halvex.example/fp_upgrade/tollvane/";
// The MQTT broker account used when the program INI names none.
inline constexpr char kDefaultMqttName[] = "kbxiAyazHxqcbiXpml";
inline constexpr char kDefaultMqttPwd[] = "wqzt@870@215";

// The program file's version, as its version block would carry it ("1.0.3.27").
std::string ProgramFileVersion();
// The version text of the program: the last part of a file version gets one "0" in front when it
// is shorter than 4 characters (at most 5 characters are kept) and is joined without its dot:
// "1.0.3.27" -> "1.0.3027", "1.0.3.1234" -> "1.0.31234". A text without a dot is returned as it is.
std::string FormatVersion(const std::string& fileVersion);

// The program folder and the folders and files named after it: m_appPath, m_caLibPath,
// m_skpLibPath, m_varnockFile. Folder texts end in "/".
void SetProgramPaths(AppContext& ctx, const std::filesystem::path& programFolder);

// The program INI (the program file's name with ".INI" in the program folder) and the other files
// of the program folder.
std::string ProgramIniPath(const AppContext& ctx);
std::string ServerIniPath(const AppContext& ctx);
std::string HeartIniPath(const AppContext& ctx);
// The taxpayer's set.ini (program folder + taxpayer number + "/set.ini"); "" when the taxpayer
// number is empty or is no plain folder name (it comes from the certificate device).
std::string SetIniPath(const AppContext& ctx);

// The update address between the first "<url>" and the first "</url>" of Upgrade.xml; "" when the
// file is missing or the tags are absent or out of order.
std::string ReadUpgradeUrl(const std::filesystem::path& upgradeXml);

// Everything of the program-INI loading that needs no window: the [SETTING] switches (with the
// day-log lines of their values), [DEFAULT] sj_ip / sj_port / sj_cbdz, the web addresses, the
// version, the update address, the folder tree beside the program folder and the databases copied
// from their templates when missing. The database is not opened here (OpenDatabase). `ini` is the
// program INI's reading that the start-up shares (null: one of its own).
void LoadConfig(AppContext& ctx, const plat::IniSnapshot* ini = nullptr);

// Creates the folder tree under the folder above the program folder and fills the folder fields.
// Folders that cannot be made are logged and otherwise ignored.
void MakeFolderTree(AppContext& ctx);

// Copies `from` to `to` unless `to` exists; never overwrites, also when another process makes
// `to` meanwhile. False when nothing was copied (also when `to` already existed).
bool CopyTemplateIfMissing(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens data3.db of the data folder into ctx.m_db (closing one that is open) and makes sure the
// invoice table exists. 1 opened, 0 not (nothing is shown here).
int OpenDatabase(AppContext& ctx);
void CloseDatabase(AppContext& ctx);

// True when the program folder holds "Upgrade.exe", "Mendpost.exe" and "Upgrade.xml" (the
// programs under this system's file names).
bool CheckUpgradeFiles(const std::string& appPath);

// An IPv4 address as the system's address parser takes it (dotted parts, each decimal, octal or
// hex; fewer than four parts allowed); the empty text and 255.255.255.255 are refused.
bool IsValidIPv4(const std::string& text);

// Progress of the start-up dialog: a position (0..100) and a text.
using StartupProgress = std::function<void(int position, const std::string& text)>;

// Reads the program INI and SERVER.INI into the context and logs in when asked to (INI autologin
// 1, the auto argument "1", or no stored account). 0 stops the start-up: an invalid localip
// ("localip地址不合法") or FP_MODE "1" without REQURL, each after a plain message box. 1 otherwise,
// whether or not the login succeeded (the login shows its own error box). `ini` as for LoadConfig.
int LoadSettingsAndLogin(AppContext& ctx, const StartupProgress& progress, const plat::IniSnapshot* ini = nullptr);

// The key number the program keeps: a reply longer than five characters loses its first two.
std::string NormalizeKeyNo(const std::string& keyno);

}  // namespace shell
