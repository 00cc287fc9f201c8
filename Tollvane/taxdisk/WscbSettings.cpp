/*
 * Reads the tax server address from the program ini and, for each missing key, takes it from the
 * disk software: its folder from the registry, and its ip, Port and url from that folder's
 * system.ini. Found values are written back to the [DEFAULT] section and set into the context;
 * SaveTaxServerSettings writes the user's own values.
 */
#include "WscbSettings.h"

#include <set>

#include <exception>
#include <utility>
#include <vector>

#include "AppContext.h"
#include "CloudLogin.h"
#include "Ini.h"
#include "LogFile.h"
#include "Registry.h"
#include "Paths.h"

namespace tdk {
namespace {

constexpr const char* kDefault = "DEFAULT";

}  // namespace

std::string GetSKPSoftPath() {
  try {
    const auto folder = plat::Registry::ReadString(plat::RegRoot::LocalMachine, kSkpSoftTypeLibKey, "");
    // The folder is returned with "/" appended; a missing value or any exception gives "".
    if (folder) return *folder + "/";
  } catch (...) {
  }
  return {};
}

__WSCBITEM GetWSCBItem() {
  __WSCBITEM item;
  const std::string folder = GetSKPSoftPath();
  // Without the software folder, all three fields stay as a default-built __WSCBITEM has them.
  if (folder.empty()) return item;
  try {
    plat::TIniFile ini(folder + "system.ini");
    item.ip = ini.ReadString("WSCB_HTTP", "ip", "");
    item.Port = ini.ReadString("WSCB_HTTP", "Port", "");
    item.url = ini.ReadString("WSCB_HTTP", "url", "");
  } catch (const std::exception& e) {
    WriteLog("system.ini：" + plat::ExceptionWords(e));
  }
  return item;
}

void LoadTaxServerSettings(AppContext& ctx,
                           const std::function<void(const std::string&, const std::string&, const std::string&)>& setEdits) {
  std::string kppath, ip, port, cbdz;
  plat::TIniFile ini(ProgramIniFile(ctx));
  // The keys present, whatever their value; an empty one written back empty again changes nothing.
  std::set<std::string> present;
  // A read failure is logged and leaves every value empty and no key present, so all four are
  // filled from the software and written back.
  try {
    const plat::IniSnapshot read(ini.FileName());  // the four keys from one reading of the file
    for (const char* key : {"kppath", "sj_ip", "sj_port", "sj_cbdz"})
      if (read.ReadValue(kDefault, key)) present.insert(key);
    kppath = read.ReadString(kDefault, "kppath", "");
    ip = read.ReadString(kDefault, "sj_ip", "");
    port = read.ReadString(kDefault, "sj_port", "");
    cbdz = read.ReadString(kDefault, "sj_cbdz", "");
  } catch (const std::exception& e) {
    WriteLog("LoadTaxServerSettings：" + plat::ExceptionWords(e));
  }

  std::vector<std::pair<std::string, std::string>> writeBack;
  auto fillIn = [&](const char* key, std::string& value, const std::string& found) {
    value = found;
    // A key is written back when something was found or when it is missing. For example, an sj_ip
    // that is present but empty, with system.ini giving "", is left alone, while an absent sj_ip
    // is written as empty.
    if (!value.empty() || !present.count(key)) writeBack.emplace_back(key, value);
  };
  if (kppath.empty()) fillIn("kppath", kppath, GetSKPSoftPath());
  const __WSCBITEM item = GetWSCBItem();
  if (ip.empty()) {
    fillIn("sj_ip", ip, item.ip);
    // Only values that were empty in the ini are set into the context here; kppath goes only to
    // the file.
    ctx.m_sj_ip = ip;
  }
  if (port.empty()) {
    fillIn("sj_port", port, item.Port);
    ctx.m_sj_port = port;
  }
  if (cbdz.empty()) {
    fillIn("sj_cbdz", cbdz, item.url);
    ctx.m_sj_cbdz = cbdz;
  }
  if (!writeBack.empty() && !ini.WriteStrings(kDefault, writeBack)) {
    WriteLog("LoadTaxServerSettings: 写入" + ini.FileName().string() + "失败");
  }
  // setEdits receives the final values, whether they came from the ini or from the software.
  if (setEdits) setEdits(ip, port, cbdz);
}

bool SaveTaxServerSettings(AppContext& ctx, const std::string& ip, const std::string& port, const std::string& cbdz) {
  plat::TIniFile ini(ProgramIniFile(ctx));
  // The context is updated even when writing fails; the result reports only the write.
  const bool ok = ini.WriteStrings(kDefault, {{"sj_ip", ip}, {"sj_port", port}, {"sj_cbdz", cbdz}});
  if (!ok) WriteLog("服务器信息写入" + ini.FileName().string() + "失败");
  ctx.m_sj_ip = ip;
  ctx.m_sj_port = port;
  ctx.m_sj_cbdz = cbdz;
  return ok;
}

}  // namespace tdk
