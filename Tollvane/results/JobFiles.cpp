#include "JobFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>

#include "AppContext.h"
#include "Gbk.h"
#include "InvoiceDocs.h"
#include "JobPlace.h"
#include "Common.h"
#include "LogFile.h"
#include "Publicfunc.h"
#include "Paths.h"

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long> g_tempCounter{0};

std::string FolderText(std::string folder) {
  for (char& c : folder)
    if (c == '\\') c = '/';
  return folder;
}

}  // namespace

namespace {

// Writes the text to a hidden temporary file in the folder, synced, and hands it to `place`, which
// puts it under its name (the path it took, or "" with the temporary file removed); then the folder
// is synced. The path written, or "".
std::string WriteAndPlace(const std::string& folder, const std::string& name, const std::string& text, bool endLine,
                          bool makeFolder,
                          const std::function<std::string(const std::string& temp, const fs::path& dir)>& place) {
  if (!IsSafeFileName(name)) {
    WriteLog("文件名不合法，拒绝写入: " + name);
    return {};
  }
  std::string bytes;
  if (!plat::Utf8ToGbk(text, bytes)) {
    WriteLog("文本不能转换为GBK，未写入: " + folder + name);
    return {};
  }
  if (endLine && !bytes.empty()) bytes += "\r\n";

  const fs::path dir(FolderText(folder));
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (!makeFolder || !plat::MakeFolders(dir)) return {};
  }
  const fs::path temp = dir / ("." + name + ".tmp" + std::to_string(::getpid()) + "_" +
                               std::to_string(g_tempCounter.fetch_add(1)));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return {};
  bool ok = plat::WriteAll(fd, bytes) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return {};
  }
  const std::string placed = place(temp.string(), dir);
  if (placed.empty()) return {};
  // The file is in place; it is safe once the entry that names it is.
  if (plat::SyncFolder(dir)) return placed;
  WriteLog("目录同步失败: " + dir.string());
  return {};
}

}  // namespace

int WriteFileAtomic(const std::string& folder, const std::string& name, const std::string& text, bool endLine,
                    bool makeFolder) {
  try {
    const auto rename = [&](const std::string& temp, const fs::path& dir) {
      const fs::path target = dir / name;
      if (::rename(temp.c_str(), target.c_str()) == 0) return target.string();
      ::unlink(temp.c_str());
      return std::string();
    };
    return WriteAndPlace(folder, name, text, endLine, makeFolder, rename).empty() ? -1 : 0;
  } catch (...) {
    return -1;
  }
}

namespace {

// The folder of a job kind (1 and 2 share dzfp_file/upload); "" for a kind no program writes.
std::string JobFolder(const AppContext& ctx, int kind) {
  switch (kind) {
    case 1:
    case kJobUpload:
      return ctx.m_dzfpUploadPath;
    case kJobUploadCloud:
      return ctx.m_uploadCloudPath;
    case kJobGenCloud:
      return ctx.m_genCloudPath;
    case kJobYunFile:
      return ctx.m_yunFilePath;
    default:
      return {};
  }
}

}  // namespace

int WriteJobFile(const AppContext& ctx, int kind, const std::string& serial, const std::string& content) {
  try {
    const std::string folder = JobFolder(ctx, kind);
    if (folder.empty()) return -1;
    const std::string name = serial + ".txt";
    // Never over a file that holds another request's job (JobPlace.h): a queued request is told by
    // its FPQQLSH, a result or upload document by the serial it carries, else by its name.
    const JobSerialOf serialOf = [&](const std::string& text) {
      if (kind == kJobYunFile) return QueuedRequestSerial(text);
      std::string held = GetTagValue(text, "fpqqlsh");
      if (held.empty()) held = GetTagValue(text, "FPQQLSH");
      return held.empty() ? serial : held;
    };
    const auto place = [&](const std::string& temp, const fs::path& dir) {
      return PlaceJobFile(temp, plat::WithTrailingSlash(dir), serial, ".txt", serialOf);
    };
    const std::string path = WriteAndPlace(folder, name, content, true, false, place);
    if (path.empty()) {
      WriteLog("创建文件失败,hd:-1," + folder + name, "", "保存：");
      return -1;
    }
    WriteLog("创建文件成功！hd:" + path, "", "保存：");
    return 0;
  } catch (...) {
    return -1;
  }
}

std::string AttemptFolder(const AppContext& ctx) {
  std::string base = FolderText(ctx.m_dataPath);
  if (base.empty()) {
    // The data folder lies beside fp_file, two levels above sk_file.
    fs::path sk = fs::path(FolderText(ctx.m_skFilePath));
    if (!sk.has_filename()) sk = sk.parent_path();
    base = (sk.parent_path().parent_path() / "data").string();
  }
  if (!base.empty() && base.back() != '/') base += '/';
  return base + "attempt/";
}

bool AttemptRecordOpen(const AppContext& ctx, const std::string& serial) {
  if (serial.empty() || !IsSafeFileName(serial + ".att")) return false;
  std::error_code ec;
  const std::string folder = AttemptFolder(ctx);
  const auto status = fs::symlink_status(folder + serial + ".att", ec);
  // A record that cannot even be looked at counts as open: the result file waits.
  if (status.type() != fs::file_type::not_found) return true;
  // The issuer may have removed the record and not yet synced its folder: a power cut then would
  // bring the record back after the upload, and the next start would write the result file again.
  // The folder is synced here, so the removal this caller saw is on disk before anything goes up.
  if (plat::SyncFolder(folder)) return false;
  return fs::exists(folder, ec) || ec;
}

namespace {

bool AllDigits(const std::string& text) {
  return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The process id in the name of a writer's temporary file, or 0 for any other name.
pid_t TempFileWriter(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  const std::string part = ".part";
  if (name.size() > part.size() && name.compare(name.size() - part.size(), part.size(), part) == 0) {
    // ".<serial>.<pid>-<n>.part"
    const std::string stem = name.substr(0, name.size() - part.size());
    const std::size_t dash = stem.rfind('-');
    const std::size_t dot = stem.rfind('.', dash);
    if (dash == std::string::npos || dot == std::string::npos || dot == 0 || !AllDigits(stem.substr(dash + 1)))
      return 0;
    const std::string pid = stem.substr(dot + 1, dash - dot - 1);
    return AllDigits(pid) ? static_cast<pid_t>(std::stol(pid)) : 0;
  }
  // ".<name>.tmp<pid>_<n>"
  const std::size_t tmp = name.rfind(".tmp");
  if (tmp == std::string::npos) return 0;
  const std::size_t under = name.find('_', tmp);
  if (under == std::string::npos || !AllDigits(name.substr(under + 1))) return 0;
  const std::string pid = name.substr(tmp + 4, under - tmp - 4);
  return AllDigits(pid) ? static_cast<pid_t>(std::stol(pid)) : 0;
}

}  // namespace

void RemoveStaleTempFiles(const std::string& folder) {
  std::error_code ec;
  bool removed = false;
  const std::time_t now = std::time(nullptr);
  for (fs::directory_iterator it(fs::path(FolderText(folder)), ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t pid = TempFileWriter(it->path().filename().string());
    if (pid <= 0) continue;
    // A temporary file goes only when no writer can still hold it. Its writer by the name must be
    // gone; yet that pid means something only in this pid namespace, and a writer sharing the
    // folder from another one (a container, a second installation's service) may be alive under
    // a number that is free here. So the file must also be older than any write ever takes: a
    // writer fills, syncs and renames its file within seconds, and one that has not touched it
    // for kStaleTempFileAge is gone wherever it ran. A file dated in the future is young.
    if (!(::kill(pid, 0) != 0 && errno == ESRCH)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec > now || now - st.st_mtim.tv_sec < kStaleTempFileAge.count()) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) removed = true;
  }
  if (removed) plat::SyncFolder(fs::path(FolderText(folder)));
}

int SaveSuccessFile(const AppContext& ctx, const std::string& request, const std::string& data,
                    const std::string& serial, int kind) {
  try {
    switch (kind) {
      case kJobUpload:
        return WriteJobFile(ctx, kind, serial, GetData_DZFPUpLoad(ctx, request, data, ""));
      case kJobUploadCloud:
      case kJobGenCloud:
        return WriteJobFile(ctx, kind, serial, data);
      case kJobYunFile:
        return WriteJobFile(ctx, kind, serial, request);
      default:
        return -1;
    }
  } catch (...) {
    return -1;
  }
}

namespace quellon {

int SaveSuccessFile(const AppContext& app, const std::string& request, const std::string& data,
                    const std::string& serial, int kind, const std::string& extra) {
  try {
    if (kind == 1 || kind == kJobUpload)
      return WriteJobFile(app, kind, serial, quellon::GetData_DZFPUpLoad(app, request, data, request, extra));
    return ::SaveSuccessFile(app, request, data, serial, kind);
  } catch (...) {
    return -1;
  }
}

}  // namespace quellon
