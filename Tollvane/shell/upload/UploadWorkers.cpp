/*
 * The three job-folder workers share one loop: RunFolderWorker holds the busy flag, walks the
 * folder for .txt files and hands each path to a step. Each worker puts in its default step when
 * the caller passes none. The dzfp and cloud steps hand the path to BrInvoice. GenPdfFile reads a
 * gen/ file, rebuilds it with its PDF addresses and moves it into upload_cloud/.
 */
#include "UploadWorkers.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "AppContext.h"
#include "BrInvoice.h"
#include "NamedFile.h"
#include "InvoiceDocs.h"
#include "JobFiles.h"
#include "LogFile.h"
#include "ScanFolder.h"
#include "Paths.h"

namespace fs = std::filesystem;

namespace upload {

void ScanFolder(const std::string& folder, const std::string& extension,
                const std::function<void(const std::string& path)>& step, const std::atomic<bool>* stop) {
  std::function<bool()> stopAsked;
  // Without a stop flag the predicate is left empty instead of reading a null pointer.
  if (stop) stopAsked = [stop] { return stop->load(); };
  ::ScanFolder(folder, extension, step, stopAsked);
}

void RunFolderWorker(AppContext& ctx, const std::string& folder, const UploadFileStep& step, std::atomic<bool>& busy,
                     const std::atomic<bool>* stop) {
  BusyScope scope(busy);
  ScanFolder(
      folder, ".txt",
      [&](const std::string& path) {
        // An empty step makes every file a no-op. The step's result is dropped, so a failing file
        // simply stays in the folder.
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
  NamedFile file;
  // The NamedFile records which file was read, so the later removal can decline a file that was
  // replaced in the meantime.
  const std::string text = ReadNamedText(path, file);

  std::string pdfUrl;
  std::string spUrl;
  BrInvoice invoice(ctx);
  const int r = invoice.GenPdfUrl(text, pdfUrl, spUrl);
  if (r != 0) return r;

  const std::string document = MakeFPKJResult(ctx, "", text, pdfUrl, spUrl);
  std::error_code ec;
  const fs::path target = fs::path(ctx.m_uploadCloudPath) / name;
  // A file of that name already in upload_cloud/ is kept as it is, and the gen/ file is still
  // removed.
  if (!fs::exists(target, ec)) {
    // The document is the only copy once gen/ lets go of it: written whole, or the gen/ file stays.
    if (WriteFileAtomic(ctx.m_uploadCloudPath, name, document, true, false) != 0) {
      WriteLog("GenPdfFile: 写入失败，保留文件 " + path);
      return -1;
    }
  }
  if (!RemoveNamedFile(file)) WriteLog("GenPdfFile: 文件已被换成另一个文件，不删除 " + path);
  return 0;
}

void GenCloudThread::Work(AppContext& ctx, std::atomic<bool>& busy, const UploadFileStep& step,
                          const std::atomic<bool>* stop) {
  upload::RunFolderWorker(ctx, ctx.m_genCloudPath, step ? step : UploadFileStep(&GenPdfFile), busy, stop);
}
