#include "ServiceCore.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "BrInvoice.h"
#include "Gbk.h"
#include "Ini.h"
#include "LogFile.h"
#include "Paths.h"
#include "Publicfunc.h"
#include "UiService.h"
#include "UpPDFThread.h"
#include "UploadThreads.h"

namespace fs = std::filesystem;

namespace quellon {
namespace {

constexpr char kSetting[] = "SETTING";

bool EndsWithSeparator(const std::string& path) {
  return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

}  // namespace

ServiceCore::ServiceCore(fs::path programFolder) : programFolder_(std::move(programFolder)) {
  ctx_.frmDB = &db_;
}

ServiceCore::~ServiceCore() { Stop(); }

bool ServiceCore::FormCreate() {
  ctx_.m_appPath = plat::WithTrailingSlash(programFolder_);

  std::string name = plat::TIniFile(ctx_.m_appPath + "sys.ini").ReadString(kSetting, "name", "");
  if (!name.empty() && !IsSafeFileName(name)) {
    // The name becomes a file name in the program folder; one that reaches elsewhere is not used.
    LogWithTag("sys.ini文件名无效，不予采用：" + name);
    name.clear();
  }
  ctx_.m_mainName = name;

  // The job folders beside the program folder, as the main program makes them.
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(fs::path(ctx_.m_appPath) / "..", ec);
  if (ec) parent = fs::absolute(fs::path(ctx_.m_appPath) / "..", ec).lexically_normal();
  const std::string base = plat::WithTrailingSlash(parent);
  const std::string fpFile = base + "fp_file/";
  const std::string dzfp = fpFile + "dzfp_file/";
  ctx_.m_skFilePath = fpFile + "sk_file/";
  ctx_.m_dzfpUploadPath = dzfp + "upload/";
  ctx_.m_uploadCloudPath = dzfp + "upload_cloud/";
  ctx_.m_genCloudPath = ctx_.m_uploadCloudPath + "gen/";
  ctx_.m_yunFilePath = fpFile + "yun_file/";

  ctx_.m_iniFile = ctx_.m_appPath + (name.empty() ? std::string("Veltrane") : name) + ".INI";
  const plat::TIniFile ini(ctx_.m_iniFile);
  ctx_.m_timelog = ini.ReadInteger(kSetting, "timelog", 0) == 1;
  ctx_.m_zdkp_permin = ini.ReadInteger(kSetting, "zdkp_permin", 0) == 1;
  ctx_.m_kpmode = ini.ReadInteger(kSetting, "kpmode", 1);
  const int savemode = ini.ReadInteger(kSetting, "savemode", 1);
  ctx_.m_pdf_path = ini.ReadString(kSetting, "pdf_path", "");
  WriteRunLog(ctx_, "savemode=" + std::to_string(savemode));
  WriteRunLog(ctx_, "kpmode=" + std::to_string(ctx_.m_kpmode));
  WriteRunLog(ctx_, "pdf_path=" + ctx_.m_pdf_path.get());

  ctx_.m_keyno = ini.ReadString(kSetting, "keyno", "");
  ctx_.m_fpnsr = ini.ReadString(kSetting, "fpnsr", "");
  ctx_.m_fpname = ini.ReadString(kSetting, "fpname", "");
  const std::string fppwd = ini.ReadString(kSetting, "fppwd", "");
  const std::string nsrname = ini.ReadString(kSetting, "nsrname", "");

  std::string plain;
  try {
    plain = m_Des.DecryStrHex(fppwd, DesPasswordKey());
  } catch (const std::exception&) {
    plain.clear();
  }
  // The request documents are UTF-8; bytes that are not cannot be the stored password.
  if (!plat::IsValidUtf8(plain)) plain.clear();
  ctx_.m_fppwd = plain;

  const plat::TIniFile server(ctx_.m_appPath + "SERVER.INI");
  ctx_.m_requrl = server.ReadString("CONNECT", "REQURL", "");
  ctx_.m_upurl = server.ReadString("CONNECT", "UPURL", "");

  AppContext& app = ctx_.app;
  app.m_appPath = ctx_.m_appPath;
  app.m_skFilePath = ctx_.m_skFilePath;
  // The main program's data folder: its attempt records and the record of finished uploads.
  app.m_dataPath = base + "data/";
  app.m_dzfpUploadPath = ctx_.m_dzfpUploadPath;
  app.m_uploadCloudPath = ctx_.m_uploadCloudPath;
  app.m_genCloudPath = ctx_.m_genCloudPath;
  app.m_yunFilePath = ctx_.m_yunFilePath;
  app.m_nsrsbh = ctx_.m_fpnsr;
  app.m_keyno = ctx_.m_keyno;
  app.m_fpname = ctx_.m_fpname;
  app.m_fppwd = ctx_.m_fppwd;
  app.m_nsrmc = nsrname;
  app.m_requrl = ctx_.m_requrl;
  app.m_upurl = ctx_.m_upurl;
  app.m_version.clear();
  app.m_timelog = ctx_.m_timelog;
  app.m_wistrel = 0;
  // The service renews an expired token with the account login, never with a device login.
  app.m_isLogin = true;

  {
    BrInvoice login(ctx_.app);
    login.UserLogin(ctx_.m_fpnsr, ctx_.m_fpname, ctx_.m_fppwd);
  }

  if (ctx_.m_kpmode == 1) {
    const std::string file = (fs::path(ctx_.m_appPath) / ".." / "data" / "base.db3").lexically_normal().string();
    if (db_.Open(file) != 1) {
      WriteRunLog(ctx_, "Quellon 打开数据库失败！");
      plat::BoxRequest box;
      box.text = "Quellon 打开数据库失败！";
      box.caption = "Quellon";
      plat::UiService::ShowBox(box);
      return false;
    }
  }
  return true;
}

void ServiceCore::WriteHeart(const std::vector<std::pair<std::string, std::string>>& values) {
  plat::TIniFile heart(ctx_.HeartIniPath());
  if (!heart.WriteStrings(kSetting, values)) LogWithTag("心跳文件heart.ini未能写入：" + ctx_.HeartIniPath());
}

template <typename Thread>
void ServiceCore::StartWorker(std::atomic<bool>& busy) {
  if (ctx_.m_stopping) return;
  busy = true;
  ServiceContext* ctx = &ctx_;
  if (!workers_.Start([ctx] {
        Thread thread(*ctx);
        thread.Execute();
      })) {
    busy = false;
    LogWithTag("工作线程未能启动");
  }
}

void ServiceCore::tmSKTimer() {
  if (ctx_.m_fpnsr.empty() || !ctx_.m_zdkp_permin || ctx_.m_skUploadBusy) return;
  const std::string now = FormatDateTimeText(ctx_.clock());
  WriteHeart({{"time", now}, {"time_sk", now}});
  StartWorker<SKUploadThread>(ctx_.m_skUploadBusy);
}

bool ServiceCore::tmCheckTimer() { return !ctx_.processes.isRunning(ctx_.MainExeName()); }

void ServiceCore::tmDZFPUploadCloudTimer() {
  if (ctx_.m_fpnsr.empty() || !ctx_.m_zdkp_permin || ctx_.m_cloudUploadBusy) return;
  WriteHeart({{"time_upload_cloud", FormatDateTimeText(ctx_.clock())}});
  StartWorker<UploadCloudThread>(ctx_.m_cloudUploadBusy);
}

void ServiceCore::tmUpload_dzfpTimer() {
  if (ctx_.m_dzfpUploadBusy) return;
  StartWorker<UploadDZFPThread>(ctx_.m_dzfpUploadBusy);
}

void ServiceCore::tmuploadpdfTimer() {
  // The test uses the value of the previous tick: a folder set while the service runs with an
  // empty one is taken at its next start.
  if (ctx_.m_fpnsr.empty() || ctx_.m_pdf_path.get().empty()) return;
  std::string path = plat::TIniFile(ctx_.m_iniFile).ReadString(kSetting, "pdf_path", "");
  std::error_code ec;
  if (fs::is_directory(path, ec) && !EndsWithSeparator(path)) path += "/";
  ctx_.m_pdf_path = path;
  if (ctx_.m_pdfUploadBusy) return;
  StartWorker<UpPDFThread>(ctx_.m_pdfUploadBusy);
}

void ServiceCore::tmCheckMainTimer() {
  if (!ctx_.m_checkMainTime) {
    WriteRunLog(ctx_, "时间格式异常 不检测");
    return;
  }
  if (ctx_.m_fpnsr.empty()) return;
  const std::string value = plat::TIniFile(ctx_.HeartIniPath()).ReadString(kSetting, "time_main", "");
  try {
    const TDateTime t = ParseDateTime(value);
    const auto steadyNow = ctx_.steadyClock();
    if (mainBeat_.Look(value, t, ctx_.clock(), steadyNow) <= std::chrono::seconds(kMainHeartLimitSeconds)) return;
    // A main program that cannot come up (its database does not open, it waits at a message) is
    // not cured by killing it every tick: while the heart-beat is still the one found stale at the
    // last restart, the restarted program is left alone for a while.
    if (lastRestart_ && value == staleBeat_) {
      if (steadyNow - *lastRestart_ < RestartWait()) return;
      ++fruitlessRestarts_;
      LogWithTag("主程序重启后没有心跳，再次重启 (" + std::to_string(fruitlessRestarts_) + ")");
    } else {
      fruitlessRestarts_ = 0;
    }
    RestartMain();
    lastRestart_ = steadyNow;
    staleBeat_ = value;
  } catch (...) {
    WriteRunLog(ctx_, "检测主程序 时间格式异常");
    ctx_.m_checkMainTime = false;
  }
}

std::chrono::seconds ServiceCore::RestartWait() const {
  std::chrono::seconds wait(kMainRestartWaitSeconds);
  for (int i = 0; i < fruitlessRestarts_ && wait < std::chrono::seconds(kMainRestartWaitCapSeconds); ++i) wait *= 2;
  return std::min(wait, std::chrono::seconds(kMainRestartWaitCapSeconds));
}

void ServiceCore::RestartMain() {
  WriteRunLog(ctx_, "开始重启Veltrane");
  const std::string n = ctx_.m_zdkp_permin ? "1" : "2";
  // The system's error reporter is no program of this installation; the main program is ended
  // only when it runs from this installation's folder.
  if (ctx_.processes.killOutside) ctx_.processes.killOutside("WerFault.exe");
  ctx_.processes.kill(ctx_.MainExeName());
  ctx_.processes.start(ctx_.MainExeName(), {"<auto>" + n + "</auto>"}, ctx_.m_appPath);
}

void ServiceCore::Stop() {
  ctx_.m_stopping = true;
  workers_.JoinAll();
}

}  // namespace quellon
