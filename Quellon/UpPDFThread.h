#pragma once
// The PDF worker: uploads each invoice PDF under the PDF folder (sub-folders included) that the
// table t_fppdf does not hold yet, and records it there once the cloud took it. The files stay
// where they are.
#include <atomic>
#include <string>
#include <vector>

#include "ServiceContext.h"

namespace quellon {

// The whole file as Base64 of its bytes; "" when it cannot be read.
std::string FileToBase64(const std::string& path);

// The invoice code and number a PDF file name carries: the name without folder and without its
// last four characters, split at "_" (further parts ignored). False when that name is empty or
// has no "_".
bool SplitPdfName(const std::string& fileName, std::string& fpdm, std::string& fphm);

class UpPDFThread {
 public:
  explicit UpPDFThread(ServiceContext& ctx) : ctx_(ctx) {}

  // Idle flag false, UploadPdfFolder, idle flag true.
  void Execute();
  bool Idle() const { return idle_; }

  // m_pdfUploadBusy while it works; every file of CollectFiles(m_pdf_path, ".pdf") is read and
  // encoded, and UploadPdf'ed when its name carries a code and a number.
  void UploadPdfFolder();

  // Every file under the folder (sub-folders searched, at the place of the sub-folder; linked
  // folders are not followed) whose extension equals `extension` without regard to letter case,
  // as folder + relative path. An empty list when the folder does not exist.
  static std::vector<std::string> CollectFiles(const std::string& folder, const std::string& extension);

  // 0 uploaded (and recorded); -1 already recorded, or an error; else the cloud's code.
  int UploadPdf(const std::string& fpdm, const std::string& fphm, const std::string& content);

 private:
  ServiceContext& ctx_;
  std::atomic<bool> idle_{true};
};

}  // namespace quellon
