#include "UploadWorkers.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "AppContext.h"
#include "BrInvoice.h"
#include "InvoiceDocs.h"
#include "JobFiles.h"
#include "LogFile.h"

namespace fs = std::filesystem;

namespace upload {
namespace {

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string ExtensionOf(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string FolderPath(std::string folder) {
  for (char& c : folder)
    if (c == '\\') c = '/';
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

void ScanFolder(const std::string& folder, const std::string& extension,
                const std::function<void(const std::string& path)>& step, const std::atomic<bool>* stop) {
  if (folder.empty()) return;
  const std::string prefix = FolderPath(folder);
  std::error_code ec;
  if (!fs::is_directory(prefix, ec)) return;
  const std::string wanted = Upper(extension);
  std::vector<std::string> names;
  for (fs::directory_iterator it(prefix, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // Only plain files: a link could hand the step a file outside the folder.
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    const std::string name = it->path().filename().string();
    if (Upper(ExtensionOf(name)) == wanted) names.push_back(name);
  }
  for (const std::string& name : names) {
    if (stop && *stop) break;
    try {
      step(prefix + name);
    } catch (const std::exception& e) {
      WriteLog("scan of " + prefix + name + " failed: " + e.what());
    } catch (...) {
      WriteLog("scan of " + prefix + name + " failed");
    }
  }
}

void RunFolderWorker(AppContext& ctx, const std::string& folder, const UploadFileStep& step, std::atomic<bool>& busy,
                     const std::atomic<bool>* stop) {
  BusyScope scope(busy);
  ScanFolder(
      folder, ".txt",
      [&](const std::string& path) {
        if (step) step(ctx, path);
      },
      stop);
}

}  // namespace upload

int UploadDZFPThread::UploadDzfpFile(AppContext& ctx, const std::string& path) {
  BrInvoice invoice(ctx);
  return invoice.DZFPUpload(path, "");
}

void UploadDZFPThread::Work(AppContext& ctx, std::atomic<bool>& busy, const UploadFileStep& step,
                            const std::atomic<bool>* stop) {
  upload::RunFolderWorker(ctx, ctx.m_dzfpUploadPath, step ? step : UploadFileStep(&UploadDzfpFile), busy, stop);
}

int UploadCloudThread::PushCloudFile(AppContext& ctx, const std::string& path) {
  BrInvoice invoice(ctx);
  return invoice.PushInvoiceData(path, "", true);
}

void UploadCloudThread::Work(AppContext& ctx, std::atomic<bool>& busy, const UploadFileStep& step,
                             const std::atomic<bool>* stop) {
  upload::RunFolderWorker(ctx, ctx.m_uploadCloudPath, step ? step : UploadFileStep(&PushCloudFile), busy, stop);
}

int GenCloudThread::GenPdfFile(AppContext& ctx, const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::string text = BrInvoice::LoadTextFile(path);

  std::string pdfUrl;
  std::string spUrl;
  BrInvoice invoice(ctx);
  const int r = invoice.GenPdfUrl(text, pdfUrl, spUrl);
  if (r != 0) return r;

  const std::string document = MakeFPKJResult(ctx, "", text, pdfUrl, spUrl);
  std::error_code ec;
  const fs::path target = fs::path(ctx.m_uploadCloudPath) / name;
  if (!fs::exists(target, ec)) {
    // The document is the only copy once gen/ lets go of it: written whole, or the gen/ file stays.
    if (WriteFileAtomic(ctx.m_uploadCloudPath, name, document, true, false) != 0) {
      WriteLog("GenPdfFile: 写入失败，保留文件 " + path);
      return -1;
    }
  }
  fs::remove(path, ec);
  return 0;
}

void GenCloudThread::Work(AppContext& ctx, std::atomic<bool>& busy, const UploadFileStep& step,
                          const std::atomic<bool>* stop) {
  upload::RunFolderWorker(ctx, ctx.m_genCloudPath, step ? step : UploadFileStep(&GenPdfFile), busy, stop);
}
