/*
 * Starts programs with their parameters split into separate arguments, passes open requests to a
 * handler set at run time, and writes stamped log lines to standard error and to a file for each
 * day. One mutex guards both the handler and the log output. ShellOpen copies the handler under
 * the lock and calls it after releasing the lock, so a handler that calls UpdateLog does not lock
 * the mutex a second time.
 */
#include "UpdateShell.h"

#include <unistd.h>

#include <ctime>
#include <iostream>
#include <mutex>
#include <vector>

#include "Gbk.h"
#include "Paths.h"
#include "Process.h"
#include "TempDir.h"

namespace upd {
namespace {

std::mutex g_mutex;
OpenHandler g_open;

}  // namespace

int ShellStart(const std::filesystem::path& program, const std::string& params,
               const std::filesystem::path& workDir) {
  std::vector<std::string> args;
  if (!params.empty()) {
    // The parameters are split the way the started program would split its own command line.
    args = plat::SplitCommandLine("x " + params);
    args.erase(args.begin());
  }
  int pid = plat::StartProgram(program.string(), args, plat::ShowMode::Shown, workDir);
  if (pid < 0) UpdateLog("无法启动" + program.string());
  return pid;
}

void SetOpenHandler(OpenHandler handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_open = std::move(handler);
}

bool ShellOpen(const std::string& target) {
  OpenHandler handler;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The copy is taken under the lock and called outside it, so SetOpenHandler may replace the
    // handler while a call is under way.
    handler = g_open;
  }
  if (!handler) {
    UpdateLog("没有可打开" + target + "的程序");
    return false;
  }
  return handler(target);
}

void UpdateLog(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  char day[16];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
  // The day stamp names the file, log_YYYYMMDD.txt, so each local day has its own log.
  std::strftime(day, sizeof(day), "%Y%m%d", &tm);
  std::string line = std::string(stamp) + " " + text;
  // One lock covers both standard error and the file, so lines written from several threads never
  // mix within a line.
  std::lock_guard<std::mutex> lock(g_mutex);
  std::cerr << plat::ProgramFile().filename().string() << ": " << line << std::endl;
  std::filesystem::path dir = plat::TempDir() / "Upgradelog";
  if (!plat::MakePrivateDir(dir)) return;
  std::string gbk;
  // When the line cannot be converted to GBK, the entry still appears in the file, holding only
  // the time stamp and a note.
  if (!plat::Utf8ToGbk(line + "\r\n", gbk)) gbk = std::string(stamp) + "（该条目无法转为GBK编码）\r\n";
  int fd = plat::OpenNoFollow(dir / (std::string("log_") + day + ".txt"), true);
  if (fd < 0) return;
  // The result of the write is ignored. A short or failed write is not retried, and a log failure
  // is never reported to the caller.
  ssize_t ignored = ::write(fd, gbk.data(), gbk.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace upd
