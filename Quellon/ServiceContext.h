#pragma once
// The state of the background service: what its hidden main form keeps (program folder, the main
// program's name, the program INI switches, the account, the job folders, the busy flags of the
// upload workers, the watchdog switch), the cloud client's view of it, and the seams the service
// is driven through (clock, process control, the per-file upload steps).
//
// Texts are UTF-8; folder fields end with "/". Fields set by FormCreate are plain (no worker runs
// yet); fields that workers and the main thread share are atomic or Guarded.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "AppContext.h"
#include "Common.h"

namespace quellon {

class TfrmDB;
struct ServiceContext;

// A per-file step of a folder-scanning worker: gets the service and the path of one file. Its
// result is not used by the scan; a file it does not finish stays for the next scan.
using FileStep = std::function<int(ServiceContext& ctx, const std::string& path)>;

// The per-file steps of the three job-folder workers, set before the timers run. An empty step
// leaves the files of its folder alone.
struct UploadSteps {
  FileStep uploadSkFile;    // SKUploadThread::UploadSkFile: one result file (".sk") of sk_file
  FileStep uploadDzfpFile;  // UploadDZFPThread::UploadDzfpFile: one ".txt" of dzfp_file/upload
  FileStep pushCloudFile;   // UploadCloudThread::PushCloudFile: one ".txt" of dzfp_file/upload_cloud
};

// The steps the service starts with: uploadDzfpFile = DZFPUpload(path, ""), pushCloudFile =
// BrInvoice::PushInvoiceData(path, "", true). uploadSkFile stays empty until the result-file step
// (the service's form of the main program's) is linked in here; until then the result files wait.
UploadSteps DefaultUploadSteps();

// Starting and ending other programs, as the watchdog and the process check do it.
struct ProcessControl {
  // A process of this installation with this program name ("Tollvane.exe") runs.
  std::function<bool(const std::string& exeName)> isRunning;
  // Ends the last started process of this installation with this program name.
  std::function<bool(const std::string& exeName)> kill;
  // Ends the last started process with this name wherever it runs: for programs that are not of
  // this system (the system's error reporter "WerFault.exe").
  std::function<bool(const std::string& exeName)> killOutside;
  // Starts the program of that name ("Tollvane.exe") in the folder, shown, with its arguments; the
  // program file is looked for in that folder only. The process id or -1.
  std::function<int(const std::string& program, const std::vector<std::string>& args, const std::string& folder)>
      start;
};
// The real ones (IsProcessRunning and KillProcessByName within the program folder of `ctx`, read
// at each call; KillProcessByName anywhere; plat::StartProgram).
ProcessControl SystemProcesses(const ServiceContext& ctx);

struct ServiceContext {
  ServiceContext();

  // Program folder and the main program
  std::string m_appPath;   // with a trailing "/"
  std::string m_mainName;  // sys.ini [SETTING] name; "" means "Veltrane"
  std::string m_iniFile;   // the program INI of the main program

  // Program INI switches (read once at start, except pdf_path)
  bool m_timelog = false;
  bool m_zdkp_permin = false;
  int m_kpmode = 1;
  Guarded<std::string> m_pdf_path;
  std::string m_keyno;
  std::string m_fpnsr;   // while empty the service does no work
  std::string m_fpname;
  std::string m_fppwd;   // plain text; never logged
  std::string m_requrl;
  std::string m_upurl;   // read, not used

  // Job folders (beside the program folder; made by the main program)
  std::string m_skFilePath;
  std::string m_dzfpUploadPath;
  std::string m_uploadCloudPath;
  std::string m_genCloudPath;
  std::string m_yunFilePath;

  // An upload of that kind runs.
  std::atomic<bool> m_skUploadBusy{false};
  std::atomic<bool> m_cloudUploadBusy{false};
  std::atomic<bool> m_dzfpUploadBusy{false};
  std::atomic<bool> m_pdfUploadBusy{false};
  // The main-program watchdog compares times; false for the rest of the run after a bad value.
  std::atomic<bool> m_checkMainTime{true};
  // The service is ending: scans stop after the file in hand.
  std::atomic<bool> m_stopping{false};

  // What the shared cloud code reads and writes: m_nsrsbh (= m_fpnsr), m_keyno, m_fpname,
  // m_fppwd, m_nsrmc (INI nsrname, then the login answer), m_token, m_taxpayer_id, m_user_id,
  // m_requrl, m_version (never set: ""), m_timelog and the job folders.
  AppContext app;

  // The data form (base.db3); set by the service, may be null in tests of the workers alone.
  TfrmDB* frmDB = nullptr;

  UploadSteps steps;
  ProcessControl processes;
  // The local date and time, for the heart-beats and the watchdog's first look at a heart-beat.
  std::function<TDateTime()> clock;
  // A clock that no step of the wall clock moves: the watchdog measures how long a heart-beat
  // stayed the same, and how long ago it restarted the main program, by this one.
  std::function<std::chrono::steady_clock::time_point()> steadyClock;

  // "Veltrane.exe", or m_mainName + ".exe".
  std::string MainExeName() const;
  // m_appPath + "heart.ini".
  std::string HeartIniPath() const;
};

// The day log (the service's folder "Quellon" under the temporary folder).
void LogWithTag(const std::string& message, const std::string& detail = {}, const std::string& title = {});
// The run log: the day log while the INI switch timelog is 1.
void WriteRunLog(const ServiceContext& ctx, const std::string& text);

}  // namespace quellon
