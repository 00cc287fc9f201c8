/*
 * Builds the service's default seams: the per-file upload steps, process control tied to a
 * context, and the wall and steady clocks. The process lambdas capture the context by reference,
 * so they read m_appPath at each call and stay valid only while that ServiceContext lives.
 */
#include "ServiceContext.h"

#include <filesystem>

#include "LogFile.h"
#include "Paths.h"
#include "Process.h"
#include "SkUpload.h"
#include "UploadThreads.h"

namespace quellon {

UploadSteps DefaultUploadSteps() {
  UploadSteps steps;
  steps.uploadSkFile = [](ServiceContext& ctx, const std::string& path) {
    // UploadSkFile gets DZFPUpload as its upload callback, bound to the same context.
    return quellon::UploadSkFile(ctx.app, path, [&ctx](const std::string& p, const std::string& t) { return DZFPUpload(ctx, p, t); });
  };
  steps.uploadDzfpFile = &UploadDZFPThread::UploadDzfpFile;
  steps.pushCloudFile = &UploadCloudThread::PushCloudFile;
  return steps;
}

ProcessControl SystemProcesses(const ServiceContext& ctx) {
  ProcessControl p;
  p.isRunning = [&ctx](const std::string& exe) { return IsProcessRunning(exe, ctx.m_appPath); };
  p.kill = [&ctx](const std::string& exe) { return KillProcessByName(exe, ctx.m_appPath); };
  // No folder is passed, so a process of that name is ended wherever it runs, unlike kill.
  p.killOutside = [](const std::string& exe) { return KillProcessByName(exe); };
  p.start = [](const std::string& program, const std::vector<std::string>& args, const std::string& folder) {
    // The file in the folder and nowhere else: a missing main program must not start a namesake
    // found on the search path.
    const std::filesystem::path file = std::filesystem::path(folder) / plat::MapFileName(program);
    return plat::StartProgram(file.string(), args, plat::ShowMode::Shown, folder);
  };
  return p;
}

// SystemProcesses(*this) only stores a reference to the object being built; the lambdas use it
// later, after construction.
ServiceContext::ServiceContext()
    : steps(DefaultUploadSteps()), processes(SystemProcesses(*this)), clock([] { return NowDateTime(); }),
      steadyClock([] { return std::chrono::steady_clock::now(); }) {}

std::string ServiceContext::MainExeName() const {
  return (m_mainName.empty() ? std::string("Veltrane") : m_mainName) + ".exe";
}

std::string ServiceContext::HeartIniPath() const { return m_appPath + "heart.ini"; }

void LogWithTag(const std::string& message, const std::string& detail, const std::string& title) {
  WriteLog(message, detail, title);
}

void WriteRunLog(const ServiceContext& ctx, const std::string& text) {
  // The switch is checked at each call; while it is off, run-log lines are dropped.
  if (ctx.m_timelog) WriteLog(text);
}

}  // namespace quellon
