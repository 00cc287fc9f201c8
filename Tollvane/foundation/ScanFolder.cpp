/*
 * Walks one folder for files of one extension. ScanFolder turns "\" into "/", lists the matching
 * plain files into a vector first, then hands each path to the step. It logs and swallows any
 * exception from a step so the walk goes on. FileExtension supplies the suffix that is compared,
 * and UpperAscii makes the comparison ignore ASCII case.
 */
#include "ScanFolder.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "LogFile.h"
#include "Paths.h"

namespace fs = std::filesystem;

namespace {

// Only a to z change; bytes of multi-byte text are left as they are.
std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

std::string FileExtension(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.find_last_of('.');
  // A dot before the last separator belongs to a folder, so "dir.x/file" gives "" and not
  // ".x/file".
  if (dot == std::string::npos || dot < start) return "";
  return path.substr(dot);
}

void ScanFolder(const std::string& folder, const std::string& extension,
                const std::function<void(const std::string& path)>& step,
                const std::function<bool()>& stop) {
  if (folder.empty() || !step) return;
  std::string prefix = folder;
  for (char& c : prefix)
    if (c == '\\') c = '/';
  if (prefix.back() != '/') prefix += '/';
  std::error_code ec;
  // A missing folder and a failing check both end the walk with no step run.
  if (!fs::is_directory(prefix, ec)) return;

  const std::string wanted = UpperAscii(extension);
  std::vector<std::string> names;
  for (fs::directory_iterator it(prefix, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // Plain files only: a link could hand the step a file outside the folder.
    if (it->is_symlink(typeError) || !it->is_regular_file(typeError)) continue;
    const std::string name = it->path().filename().string();
    if (UpperAscii(FileExtension(name)) == wanted) names.push_back(name);
  }
  // A listing error stops collection; files already listed are still handed over.
  if (ec) WriteLog("ScanFolder：列出文件夹" + folder + "中断（错误码" + std::to_string(ec.value()) + "）");

  for (const std::string& name : names) {
    if (stop && stop()) break;
    const std::string path = prefix + name;
    try {
      step(path);
    } catch (const std::exception& e) {
      WriteLog("ScanFolder：处理" + path + "失败：" + plat::ExceptionWords(e));
    } catch (...) {
      WriteLog("ScanFolder：处理" + path + "失败");
    }
  }
}
