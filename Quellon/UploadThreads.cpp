#include "UploadThreads.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Base64.h"
#include "BrInvoice.h"
#include "LogFile.h"

namespace fs = std::filesystem;

namespace quellon {
namespace {

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The extension as the system's file functions give it: from the last dot of the name.
std::string ExtensionOf(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Sets a busy flag for the life of the object.
class BusyScope {
 public:
  explicit BusyScope(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~BusyScope() { flag_ = false; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  std::atomic<bool>& flag_;
};

void RunStep(ServiceContext& ctx, const FileStep& step, const std::string& path) {
  if (step) step(ctx, path);
}

}  // namespace

void ScanFolder(const ServiceContext& ctx, const std::string& folder, const std::string& extension,
                const std::function<void(const std::string& path)>& step) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return;
  const std::string wanted = Upper(extension);
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    const std::string name = it->path().filename().string();
    if (Upper(ExtensionOf(name)) == wanted) names.push_back(name);
  }
  const std::string prefix = (folder.back() == '/' || folder.back() == '\\') ? folder : folder + "/";
  for (const std::string& name : names) {
    if (ctx.m_stopping) break;
    try {
      step(prefix + name);
    } catch (const std::exception& e) {
      LogWithTag("scan of " + prefix + name + " failed: " + e.what());
    } catch (...) {
      LogWithTag("scan of " + prefix + name + " failed");
    }
  }
}

int DZFPUpload(ServiceContext& ctx, const std::string& path, const std::string& text) {
  std::string content = text.empty() ? BrInvoice::LoadTextFile(path) : text;
  if (content.empty()) {
    LogWithTag("文件名： " + path + " ,不存在或者为空");
    return -1;
  }
  content = Base64Encode(content);  // the text is UTF-8 already
  BrInvoice invoice(ctx.app);
  const int r = invoice.UploadInvoice(content);
  if (r != 0) {
    LogWithTag(path + "云端单机版发票上传失败：" + invoice.GetErrorMsg());
    return r;
  }
  if (path.empty()) {
    LogWithTag("云端单机版发票文件数据上传成功，无需删除文件");
    return 0;
  }
  LogWithTag(path + "云端单机版发票上传成功，删除该文件");
  std::error_code ec;
  fs::remove(path, ec);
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
