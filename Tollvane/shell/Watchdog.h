#pragma once
// The companion watchdog: Quellon (the background service in the program folder) and Wendle (the
// disk maker's task program in SKPLib) are started when their process is gone, and killed and
// started again when their heart-beat in heart.ini has grown stale. Tollvane's own heart-beat
// (time_main) is written by the main window.
//
// Companions are looked up by program name, but only among the processes whose program file lies
// in this installation's folder, so that a second installation on the same machine (or a test
// running beside another) never has its companions killed or counted.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "Common.h"
#include "HeartBeatAge.h"

struct AppContext;

namespace shell {

inline constexpr char kQuellonExe[] = "Quellon.exe";
inline constexpr char kWendleExe[] = "Wendle.exe";
inline constexpr char kOmbrelExe[] = "Ombrel.exe";
// Wendle is always started from the disk library folder.
inline constexpr char kWendlePath[] = "SKPLib\\Wendle.exe";

// Heart-beat limits: a value older (or further in the future) than this is stale.
inline constexpr std::chrono::seconds kQuellonHeartLimit{180};      // heart.ini time
inline constexpr std::chrono::seconds kWendleHeartLimit{120};       // heart.ini time_kp
inline constexpr std::chrono::seconds kUploadCloudHeartLimit{300};  // heart.ini time_upload_cloud

// What the watchdog does to the companions; tests record instead.
struct CompanionOps {
  std::function<bool(const std::string& exeName)> isRunning;
  std::function<void(const std::string& exeName)> kill;
  // Starts a program hidden: the name as the system writes it, relative to the program folder.
  std::function<void(const std::string& program)> start;
};

// The companions of the installation in `appPath` (the program folder, ending in "/").
bool IsCompanionRunning(const std::string& appPath, std::string_view exeName);
// Ends the last started matching process of the installation (highest process id), as the
// system's kill by name does. False when none runs.
bool KillCompanion(const std::string& appPath, std::string_view exeName);
// Starts the program hidden in the program folder; the process id or -1.
int StartCompanion(const std::string& appPath, const std::string& program);
CompanionOps InstalledCompanions(const std::string& appPath);

// What the watchdog remembers of the companions' heart-beats from one tick to the next, so that a
// step of the wall clock neither kills a companion that keeps beating nor spares one that stopped.
struct CompanionBeats {
  HeartBeatAge quellon;      // heart.ini time
  HeartBeatAge wendle;       // heart.ini time_kp
  HeartBeatAge uploadCloud;  // heart.ini time_upload_cloud
};

// One tick of the watchdog (the main window's tmheart, every 20 s once automatic invoicing is on)
// at the wall time `now` and the steady time `steadyNow`. A heart-beat's age is its distance from
// `now` at the first tick; after that it grows by the steady time it stayed the same. A value that
// does not parse (an empty, missing one included) switches the age checks off for the rest of the
// run (ctx.m_checkHeartTime); the process checks go on every tick. Log lines go to the run log.
void HeartWatchdogTick(AppContext& ctx, TDateTime now, const CompanionOps& ops, CompanionBeats& beats,
                       std::chrono::steady_clock::time_point steadyNow);

// The main window's heart-beat (tmHeadMain): heart.ini [SETTING] time_main := now.
bool WriteMainHeartBeat(const AppContext& ctx, TDateTime now);

}  // namespace shell
