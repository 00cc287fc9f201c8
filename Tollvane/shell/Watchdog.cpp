/*
 * Binds the companion operations to one installation folder and runs the watchdog tick. Missing
 * Quellon and Wendle processes are started on every tick. Then, while ctx.m_checkHeartTime holds,
 * the three heart.ini values are parsed, aged through the CompanionBeats kept between ticks and
 * compared with their limits, and a stale companion is killed and started again. A read or parse
 * failure turns the age checks off for the rest of the run.
 */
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

}  // namespace

bool IsCompanionRunning(const std::string& appPath, std::string_view exeName) {
  return IsProcessRunning(exeName, appPath);
}

bool KillCompanion(const std::string& appPath, std::string_view exeName) { return KillProcessByName(exeName, appPath); }

int StartCompanion(const std::string& appPath, const std::string& program) {
  return plat::StartProcess(program, plat::ShowMode::Hidden, fs::path(appPath));
}

CompanionOps InstalledCompanions(const std::string& appPath) {
  CompanionOps ops;
  // The folder is captured by value, so the ops do not depend on the caller's string living on;
  // the result of the kill is dropped.
  ops.isRunning = [appPath](const std::string& exe) { return IsCompanionRunning(appPath, exe); };
  ops.kill = [appPath](const std::string& exe) { KillCompanion(appPath, exe); };
  // A companion that cannot be started is not reported: the next tick tries again.
  ops.start = [appPath](const std::string& program) { StartCompanion(appPath, program); };
  return ops;
}

void HeartWatchdogTick(AppContext& ctx, TDateTime now, const CompanionOps& ops, CompanionBeats& beats,
                       std::chrono::steady_clock::time_point steadyNow) {
  if (!ops.isRunning(kQuellonExe)) {
    WriteRunLog(ctx, "Quellon服务没找到 启动...");
    ops.start(kQuellonExe);
  }
  if (!ops.isRunning(kWendleExe)) {
    WriteRunLog(ctx, "Wendle服务没找到 启动...");
    // Wendle is looked up by its program name but started by its path under SKPLib.
    ops.start(kWendlePath);
  }
  // This comes after the process checks, so those still run on every tick once the age checks are
  // off.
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
    // Each Look runs before any kill, so all three ages advance on every tick. For example, a time
    // 200 s behind now on the first tick exceeds the 180 s limit and restarts Quellon.
    const bool quellonStale = beats.quellon.Look(time, quellon, now, steadyNow) > kQuellonHeartLimit;
    const bool wendleStale = beats.wendle.Look(timeKp, wendle, now, steadyNow) > kWendleHeartLimit;
    const bool uploadCloudStale =
        beats.uploadCloud.Look(timeUploadCloud, uploadCloud, now, steadyNow) > kUploadCloudHeartLimit;
    if (quellonStale) {
      WriteRunLog(ctx, "SK线程挂 重新启动");
      ops.kill(kQuellonExe);
      ops.start(kQuellonExe);
    }
    if (wendleStale) {
      WriteRunLog(ctx, "开票Wendle线程挂 重新启动");
      ops.kill(kWendleExe);
      ops.start(kWendlePath);
    }
    // time_upload_cloud also belongs to Quellon: when it is stale, Quellon is restarted.
    if (uploadCloudStale) {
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
