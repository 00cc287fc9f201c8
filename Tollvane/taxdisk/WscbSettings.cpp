#include "WscbSettings.h"

#include <exception>
#include <utility>
#include <vector>

#include "AppContext.h"
#include "CloudLogin.h"
#include "Ini.h"
#include "LogFile.h"
#include "Registry.h"

namespace tdk {
namespace {

constexpr const char* kDefault = "DEFAULT";

}  // namespace

std::string GetSKPSoftPath() {
  try {
    const auto folder = plat::Registry::ReadString(plat::RegRoot::LocalMachine, kSkpSoftTypeLibKey, "");
    if (folder) return *folder + "/";
  } catch (...) {
  }
  return {};
}

__WSCBITEM GetWSCBItem() {
  __WSCBITEM item;
  const std::string folder = GetSKPSoftPath();
  if (folder.empty()) return item;
  try {
    plat::TIniFile ini(folder + "system.ini");
    item.ip = ini.ReadString("WSCB_HTTP", "ip", "");
    item.Port = ini.ReadString("WSCB_HTTP", "Port", "");
    item.url = ini.ReadString("WSCB_HTTP", "url", "");
  } catch (const std::exception& e) {
    WriteLog(std::string("system.ini: ") + e.what());
  }
  return item;
}

void LoadTaxServerSettings(AppContext& ctx,
                           const std::function<void(const std::string&, const std::string&, const std::string&)>& setEdits) {
  std::string kppath, ip, port, cbdz;
  plat::TIniFile ini(ProgramIniFile(ctx));
  try {
    const plat::IniSnapshot read(ini.FileName());  // the four keys from one reading of the file
    kppath = read.ReadString(kDefault, "kppath", "");
    ip = read.ReadString(kDefault, "sj_ip", "");
    port = read.ReadString(kDefault, "sj_port", "");
    cbdz = read.ReadString(kDefault, "sj_cbdz", "");
  } catch (const std::exception& e) {
    WriteLog(std::string("LoadTaxServerSettings: ") + e.what());
  }

  std::vector<std::pair<std::string, std::string>> writeBack;
  if (kppath.empty()) {
    kppath = GetSKPSoftPath();
    writeBack.emplace_back("kppath", kppath);
  }
  const __WSCBITEM item = GetWSCBItem();
  if (ip.empty()) {
    ip = item.ip;
    writeBack.emplace_back("sj_ip", ip);
    ctx.m_sj_ip = ip;
  }
  if (port.empty()) {
    port = item.Port;
    writeBack.emplace_back("sj_port", port);
    ctx.m_sj_port = port;
  }
  if (cbdz.empty()) {
    cbdz = item.url;
    writeBack.emplace_back("sj_cbdz", cbdz);
    ctx.m_sj_cbdz = cbdz;
  }
  if (!writeBack.empty() && !ini.WriteStrings(kDefault, writeBack)) {
    WriteLog("LoadTaxServerSettings: 写入" + ini.FileName().string() + "失败");
  }
  if (setEdits) setEdits(ip, port, cbdz);
}

bool SaveTaxServerSettings(AppContext& ctx, const std::string& ip, const std::string& port, const std::string& cbdz) {
  plat::TIniFile ini(ProgramIniFile(ctx));
  const bool ok = ini.WriteStrings(kDefault, {{"sj_ip", ip}, {"sj_port", port}, {"sj_cbdz", cbdz}});
  if (!ok) WriteLog("服务器信息写入" + ini.FileName().string() + "失败");
  ctx.m_sj_ip = ip;
  ctx.m_sj_port = port;
  ctx.m_sj_cbdz = cbdz;
  return ok;
}

}  // namespace tdk
