/*
 * Builds the per-taxpayer set.ini path from the program folder and the taxpayer number, and writes
 * [SETTING] keys there after making the folder.
 */
#include "TaxpayerSetIni.h"

#include <filesystem>
#include <system_error>

#include "AppContext.h"
#include "Ini.h"
#include "LogFile.h"
#include "Publicfunc.h"
#include "Paths.h"

namespace tdk {

std::string TaxpayerSetIniPath(const AppContext& ctx) {
  const std::string nsrsbh = ctx.m_nsrsbh.get();
  // Any number that IsSafeFileName rejects yields "", which WriteTaxpayerSettings refuses with a
  // log entry.
  if (!IsSafeFileName(nsrsbh)) return {};
  return ctx.m_appPath + nsrsbh + "/set.ini";
}

bool WriteTaxpayerSettings(const AppContext& ctx, const std::vector<std::pair<std::string, std::string>>& values) {
  const std::string path = TaxpayerSetIniPath(ctx);
  if (path.empty()) {
    WriteLog("set.ini未写入: 纳税人识别号不能用作文件夹名");
    return false;
  }
  std::error_code ec;
  plat::MakeFolders(std::filesystem::path(path).parent_path());
  plat::TIniFile ini(path);
  if (!ini.WriteStrings(kSetIniSection, values)) {
    WriteLog("set.ini写入失败: " + path);
    return false;
  }
  // The file holds the disk passwords: only this user may read it (later writes keep the mode).
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  return true;
}

}  // namespace tdk
