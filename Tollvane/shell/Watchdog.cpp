#include "Watchdog.h"

#include <filesystem>
#include <system_error>

#include "AppContext.h"
#include "Config.h"
#include "Ini.h"
#include "LogFile.h"
#include "Paths.h"
#include "Process.h"
#include "RunLog.h"

namespace fs = std::filesystem;

namespace shell {
namespace {

constexpr char kSetting[] = "SETTING";

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// True when the process's program file lies inside `folder` (at any depth: Wendle is in SKPLib).
bool RunsFrom(int pid, const fs::path& folder) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;
  const fs::path relative = exe.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

fs::path CanonicalFolder(const std::string& appPath) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::path(appPath), ec);
  if (ec) folder = fs::path(appPath);
  return folder.lexically_normal();
}

// The processes of the installation running the program, in process id order.
std::vector<int> CompanionPids(const std::string& appPath, std::string_view exeName) {
  const std::string wanted = Lower(plat::MapFileName(std::string(exeName)));
  const fs::path folder = CanonicalFolder(appPath);
  std::vector<int> pids;
  for (const plat::ProcessEntry& entry : plat::ListProcesses()) {
    if (Lower(entry.exeName) == wanted && RunsFrom(entry.pid, folder)) pids.push_back(entry.pid);
  }
  return pids;
}

}  // namespace

bool IsCompanionRunning(const std::string& appPath, std::string_view exeName) {
  return !CompanionPids(appPath, exeName).empty();
}

bool KillCompanion(const std::string& appPath, std::string_view exeName) {
  const std::vector<int> pids = CompanionPids(appPath, exeName);
  if (pids.empty()) return false;
  return plat::TerminateProcessById(pids.back(), 0);
}

int StartCompanion(const std::string& appPath, const std::string& program) {
  return plat::StartProcess(program, plat::ShowMode::Hidden, fs::path(appPath));
}

CompanionOps InstalledCompanions(const std::string& appPath) {
  CompanionOps ops;
  ops.isRunning = [appPath](const std::string& exe) { return IsCompanionRunning(appPath, exe); };
  ops.kill = [appPath](const std::string& exe) { KillCompanion(appPath, exe); };
  // A companion that cannot be started is not reported: the next tick tries again.
  ops.start = [appPath](const std::string& program) { StartCompanion(appPath, program); };
  return ops;
}

void HeartWatchdogTick(AppContext& ctx, TDateTime now, const CompanionOps& ops) {
  if (!ops.isRunning(kQuellonExe)) {
    WriteRunLog(ctx, "Quellon服务没找到 启动...");
    ops.start(kQuellonExe);
  }
  if (!ops.isRunning(kWendleExe)) {
    WriteRunLog(ctx, "Wendle服务没找到 启动...");
    ops.start(kWendlePath);
  }
  if (!ctx.m_checkHeartTime) {
    WriteRunLog(ctx, "时间格式异常 设置不检测");
    return;
  }
  try {
    plat::TIniFile heart(HeartIniPath(ctx));
    const std::string time = heart.ReadString(kSetting, "time", "");
    const std::string timeKp = heart.ReadString(kSetting, "time_kp", "");
    const std::string timeUploadCloud = heart.ReadString(kSetting, "time_upload_cloud", "");
    // All three parse before any of them is compared.
    const TDateTime quellon = ParseDateTime(time);
    const TDateTime wendle = ParseDateTime(timeKp);
    const TDateTime uploadCloud = ParseDateTime(timeUploadCloud);
    // A time in the future counts like one in the past.
    auto stale = [now](TDateTime value, std::chrono::seconds limit) {
      const auto age = now > value ? now - value : value - now;
      return age > limit;
    };
    if (stale(quellon, kQuellonHeartLimit)) {
      WriteRunLog(ctx, "SK线程挂 重新启动");
      ops.kill(kQuellonExe);
      ops.start(kQuellonExe);
    }
    if (stale(wendle, kWendleHeartLimit)) {
      WriteRunLog(ctx, "开票Wendle线程挂 重新启动");
      ops.kill(kWendleExe);
      ops.start(kWendlePath);
    }
    if (stale(uploadCloud, kUploadCloudHeartLimit)) {
      WriteRunLog(ctx, "云端线程挂 重新启动");
      ops.kill(kQuellonExe);
      ops.start(kQuellonExe);
    }
  } catch (const std::exception&) {
    WriteRunLog(ctx, "检测时间格式异常");
    ctx.m_checkHeartTime = false;
  }
}

bool WriteMainHeartBeat(const AppContext& ctx, TDateTime now) {
  plat::TIniFile heart(HeartIniPath(ctx));
  return heart.WriteString(kSetting, "time_main", FormatDateTimeText(now));
}

}  // namespace shell
