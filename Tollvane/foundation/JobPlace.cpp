#include "JobPlace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "Base64.h"
#include "Common.h"
#include "LogFile.h"
#include "Paths.h"

namespace {

// A job file is small; a bigger one is read no further (it holds no serial we could compare).
constexpr std::size_t kMaxJobBytes = 4u << 20;
// Names tried before a job gives up.
constexpr int kMaxNames = 100;

// The text of a file at `path`, opened without following a link or blocking; "" when it is not a
// plain file of bounded size or does not read.
std::string ReadJob(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxJobBytes) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != text.size()) text.clear();
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string QueuedRequestSerial(const std::string& text) {
  std::string payload;
  for (char c : GetTagValue(text, "data"))
    if (c != '\r' && c != '\n') payload += c;
  try {
    return GetTagValue(Base64Decode(payload), "FPQQLSH");
  } catch (...) {
    return {};
  }
}

std::string PlaceJobFile(const std::string& temp, const std::string& folder, const std::string& stem,
                         const std::string& ext, const JobSerialOf& serialOf) {
  std::string mine;
  bool mineRead = false;
  for (int n = 0; n < kMaxNames; ++n) {
    const std::string path = folder + stem + (n == 0 ? std::string() : ".." + std::to_string(n)) + ext;
    const int error = plat::RenameNoReplace(temp, path);
    if (error == 0) return path;
    if (error != EEXIST) {
      ::unlink(temp.c_str());
      errno = error;
      return {};
    }
    if (!mineRead) {
      mine = serialOf(ReadJob(temp));
      mineRead = true;
    }
    const std::string text = ReadJob(path);
    // Only a file that reads as the same request's is replaced.
    if (!mine.empty() && !text.empty() && serialOf(text) == mine) {
      if (::rename(temp.c_str(), path.c_str()) == 0) return path;
      const int failure = errno;
      ::unlink(temp.c_str());
      errno = failure;
      return {};
    }
  }
  ::unlink(temp.c_str());
  errno = EEXIST;
  return {};
}

namespace {

constexpr char kAsideFolder[] = "bad";

// A name SetJobAside gives the job `name` in the set-aside folder: the name itself, or
// name + "." + 14 digits + "_" + n.
bool AsideNameOf(const std::string& aside, const std::string& name) {
  if (aside == name) return true;
  if (aside.size() < name.size() + 17 || aside.compare(0, name.size(), name) != 0 || aside[name.size()] != '.')
    return false;
  const std::string rest = aside.substr(name.size() + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(rest.begin(), rest.begin() + 14, digit) && rest[14] == '_' && rest.size() > 15 &&
         std::all_of(rest.begin() + 15, rest.end(), digit);
}

}  // namespace

bool SetJobAside(const std::string& path, const std::string& stamp) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  const fs::path folder = file.parent_path() / kAsideFolder;
  plat::MakeFolders(folder);
  fs::path target = folder / file.filename();
  int error = 0;
  for (int i = 1; (error = plat::RenameNoReplace(file, target)) == EEXIST && i <= 1000; ++i)
    target = folder / (file.filename().string() + "." + stamp + "_" + std::to_string(i));
  if (error != 0) {
    WriteLog("无法移走开具文件:" + path + "（系统错误码" + std::to_string(error) + "）");
    return false;
  }
  // Its new name first, then the old one's removal: a power cut must not bring the job back,
  // to be reported again, nor lose it.
  plat::SyncFolder(folder);
  plat::SyncFolder(file.parent_path());
  WriteLog("开具文件移至:" + target.string());
  return true;
}

bool FinishJobSetAside(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  const std::string name = file.filename().string();
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (name.empty()) return false;
  // Looked at and removed in the same folder, by its descriptor, as a consumed job is.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool finished = false;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 2) {
    const fs::path aside = folder / kAsideFolder;
    const auto same = [&](const fs::path& other) {
      struct stat o {};
      return ::lstat(other.c_str(), &o) == 0 && S_ISREG(o.st_mode) && o.st_dev == st.st_dev && o.st_ino == st.st_ino;
    };
    bool found = same(aside / name);
    std::error_code ec;
    for (fs::directory_iterator it(aside, ec), end; !found && !ec && it != end; it.increment(ec)) {
      const std::string other = it->path().filename().string();
      found = other != name && AsideNameOf(other, name) && same(it->path());
    }
    finished = found && ::unlinkat(dir, name.c_str(), 0) == 0;
    if (finished) ::fsync(dir);
  }
  ::close(dir);
  return finished;
}
