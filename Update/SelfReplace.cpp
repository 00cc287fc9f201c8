#include "SelfReplace.h"

#include "InstallJournal.h"
#include "Paths.h"
#include "UpdateEngine.h"
#include "UpdateFiles.h"
#include "UpdateShell.h"

namespace upd {
namespace fs = std::filesystem;

std::string RestartCommandLine(const std::string& mendpostCommandLine) { return "restart=true;" + mendpostCommandLine; }

bool ReplaceUpdater(const fs::path& ownFolder, const std::string& programName, const std::string& tempFolderName,
                    std::string& message) {
  const std::string local = plat::MapFileName(programName);
  const fs::path source = ownFolder / tempFolderName / local;
  if (!FileExists(source)) {
    message = "未找到更新程序的源文件,自升级失败";
    return false;
  }
  // The new updater is put in place only when the file list it was downloaded with vouches for it.
  CUpdateEngine list(ownFolder, local);
  std::string expected;
  if (list.ReadFileList() == 1) {
    for (const TFileInfo& e : list.FileList()) {
      if (e.path.empty() && e.LocalName() == local) expected = e.md;
    }
  }
  const std::string computed = FileMd5W(source);
  if (expected.empty() || computed != expected) {
    UpdateLog("拒绝替换升级程序：" + source.string() + "的MD5为" + computed +
              (expected.empty() ? "，不在文件列表中" : "，文件列表为" + expected));
    message = "更新程序校验失败,自升级失败";
    return false;
  }
  // Staged beside the installed updater, flushed and renamed over it, keeping its mode.
  std::string failure;
  int code = 0;
  if (!InstallAllOrNothing(ownFolder, {{source, ownFolder / local, local, ""}}, failure, &code)) {
    message = "更新程序自升级失败,错误代码：" + std::to_string(code);
    return false;
  }
  return true;
}

}  // namespace upd
