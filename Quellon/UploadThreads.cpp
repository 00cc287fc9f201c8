/*
 * Runs the service's three job-folder passes and the cloud upload of FPSC documents. Each worker's
 * Execute holds its busy flag through a BusyScope and scans one folder from the context with
 * ScanFolder, which stops once m_stopping turns true. Every matching file goes to the replaceable
 * step in ctx.steps; the default steps call DZFPUpload or BrInvoice::PushInvoiceData.
 */
#include "UploadThreads.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "Base64.h"
#include "BrInvoice.h"
#include "NamedFile.h"
#include "LogFile.h"
#include "ScanFolder.h"
#include "Paths.h"

namespace fs = std::filesystem;

namespace quellon {
namespace {

// Sets a busy flag for the life of the object.
class BusyScope {
 public:
  explicit BusyScope(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  // The destructor also runs when a step's exception leaves the scan, so the flag is cleared on
  // both exits of Execute.
  ~BusyScope() { flag_ = false; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  std::atomic<bool>& flag_;
};

void RunStep(ServiceContext& ctx, const FileStep& step, const std::string& path) {
  // An empty step leaves the file untouched; the scan then only lists it.
  if (step) step(ctx, path);
}

}  // namespace

// Forwards to the global ScanFolder, giving it a stop test that reads m_stopping each time it is
// asked.
void ScanFolder(const ServiceContext& ctx, const std::string& folder, const std::string& extension,
                const std::function<void(const std::string& path)>& step) {
  ::ScanFolder(folder, extension, step, [&ctx] { return ctx.m_stopping.load(); });
}

int DZFPUpload(ServiceContext& ctx, const std::string& path, const std::string& text) {
  // The file is read once, through the descriptor that is checked, and deleted only while it is
  // still that file (NamedFile.h).
  NamedFile file;
  std::string content = text;
  // When text came with the call, the file is not read here, so file stays unopened until the
  // upload has succeeded.
  if (content.empty() && !path.empty()) content = ReadNamedText(path, file);
  if (content.empty()) {
    LogWithTag("文件名： " + path + " ,不存在或者为空");
    return -1;
  }
  content = Base64Encode(content);  // the text is UTF-8 already
  BrInvoice invoice(ctx.app);
  const int r = invoice.UploadInvoice(content);
  // On a failure the function returns before any deletion, so the file stays in the folder.
  if (r != 0) {
    LogWithTag(path + "云端单机版发票上传失败：" + invoice.GetErrorMsg());
    return r;
  }
  if (path.empty()) {
    LogWithTag("云端单机版发票文件数据上传成功，无需删除文件");
    return 0;
  }
  LogWithTag(path + "云端单机版发票上传成功，删除该文件");
  std::string why;  // a document that came with the call: its file is opened now, to be deleted
  // file.opened is true only when the file was read above; otherwise it is opened now, and a false
  // result from RemoveNamedFile is logged instead of deleting.
  if ((file.opened || ReadNamedFile(path, file, why) == NamedFileResult::Read) && !RemoveNamedFile(file))
    LogWithTag(path + "已被换成另一个文件，不删除");
  return 0;
}

void SKUploadThread::Execute() {
  BusyScope busy(ctx_.m_skUploadBusy);
  ScanFolder(ctx_, ctx_.m_skFilePath, ".sk", [this](const std::string& path) {
    WriteRunLog(ctx_, "搜索到文件：" + path);
    RunStep(ctx_, ctx_.steps.uploadSkFile, path);
  });
}

void UploadDZFPThread::Execute() {
  BusyScope busy(ctx_.m_dzfpUploadBusy);
  ScanFolder(ctx_, ctx_.m_dzfpUploadPath, ".txt",
             [this](const std::string& path) { RunStep(ctx_, ctx_.steps.uploadDzfpFile, path); });
}

int UploadDZFPThread::UploadDzfpFile(ServiceContext& ctx, const std::string& path) {
  return DZFPUpload(ctx, path, "");
}

void UploadCloudThread::Execute() {
  BusyScope busy(ctx_.m_cloudUploadBusy);
  ScanFolder(ctx_, ctx_.m_uploadCloudPath, ".txt",
             [this](const std::string& path) { RunStep(ctx_, ctx_.steps.pushCloudFile, path); });
}

int UploadCloudThread::PushCloudFile(ServiceContext& ctx, const std::string& path) {
  BrInvoice invoice(ctx.app);
  return invoice.PushInvoiceData(path, "", true);
}

}  // namespace quellon
