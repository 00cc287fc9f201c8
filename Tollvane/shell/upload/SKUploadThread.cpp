/*
 * Work scans ctx.m_skFilePath for ".sk" files while a BusyScope holds busy, and hands each file to
 * UploadSkFile, which runs the shared step in its SkUploadForm form.
 */
#include "SKUploadThread.h"

#include "AppContext.h"
#include "UploadWorkers.h"

int SKUploadThread::UploadSkFile(AppContext& ctx, const std::string& path) {
  return ::UploadSkFile(ctx, path, SkUploadForm{});
}

void SKUploadThread::Work(AppContext& ctx, std::atomic<bool>& busy, const std::atomic<bool>* stop) {
  upload::BusyScope scope(busy);
  upload::ScanFolder(
      ctx.m_skFilePath, ".sk", [&](const std::string& path) { UploadSkFile(ctx, path); }, stop);
}
