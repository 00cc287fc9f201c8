#pragma once
// The tax-bureau upload server (address, port, report address) of the program INI, [DEFAULT]
// sj_ip, sj_port, sj_cbdz. Values missing there are taken from the disk maker's own invoicing
// software on the same PC: its folder is the HELPDIR of its type library in the registry, and its
// system.ini, section [WSCB_HTTP], names the server (ip, Port, url).
#include <functional>
#include <string>

struct AppContext;

// ip, Port and url of the software's system.ini.
struct __WSCBITEM {
  std::string ip;
  std::string Port;
  std::string url;
};

namespace tdk {

// The registry key whose default value is the software's folder (under HKEY_LOCAL_MACHINE).
inline constexpr char kSkpSoftTypeLibKey[] =
    "SOFTWARE\\Classes\\TypeLib\\{44F5310A-036D-489C-8B79-E432A4A8A550}\\1.0\\HELPDIR";

// The software's folder with a trailing separator, or "".
std::string GetSKPSoftPath();

// The three values of the software's system.ini, each "" when missing.
__WSCBITEM GetWSCBItem();

// Start-up (called right after the program INI loading put sj_ip, sj_port and sj_cbdz into the
// edits and into m_sj_ip, m_sj_port, m_sj_cbdz): an empty kppath is filled from the registry and
// written back (also when it stays empty); each empty server value is taken from system.ini,
// written back and put into its field. `setEdits` gets the three values for edtSJIP, edtSJPort
// and edtCBDZ. Never stops the start-up.
void LoadTaxServerSettings(AppContext& ctx,
                           const std::function<void(const std::string& ip, const std::string& port,
                                                    const std::string& cbdz)>& setEdits);

// The settings box's save: the three texts as they are (no checks, no trimming) into [DEFAULT]
// and into m_sj_ip, m_sj_port, m_sj_cbdz. False (logged) when the INI could not be written.
bool SaveTaxServerSettings(AppContext& ctx, const std::string& ip, const std::string& port, const std::string& cbdz);

}  // namespace tdk
