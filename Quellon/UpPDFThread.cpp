/*
 * Uploads the invoice PDFs found under the context's PDF folder, one pass per Execute call.
 * Execute clears the atomic idle flag, runs UploadPdfFolder and sets the flag again.
 * UploadPdfFolder holds m_pdfUploadBusy true while it lists the .pdf files with CollectFiles and
 * encodes each one with FileToBase64. When SplitPdfName yields a code and number, it hands the
 * file to UploadPdf, which consults and updates the local table through frmDB. m_stopping is
 * checked before each file, so a stop takes effect between files.
 */
#include "UpPDFThread.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "Base64.h"
#include "BrInvoice.h"
#include "BrLocalData.h"
#include "LogFile.h"
#include "TfrmDB.h"
#include "Paths.h"

namespace fs = std::filesystem;

namespace quellon {
namespace {

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string ExtensionOf(const std::string& name) {
  const auto dot = name.rfind('.');
  // Only the last dot counts: "a.tar.pdf" gives ".pdf", and a name without a dot gives "", which
  // matches no wanted extension.
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

}  // namespace

std::string FileToBase64(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return Base64Encode(bytes);
  } catch (...) {
    return {};
  }
}

bool SplitPdfName(const std::string& fileName, std::string& fpdm, std::string& fphm) {
  if (fileName.size() <= 4) return false;
  // The last four characters are dropped whatever they are: "123_456.pdf" gives "123_456", then
  // fpdm "123" and fphm "456".
  const std::string name = fileName.substr(0, fileName.size() - 4);
  const auto parts = SplitString(name, "_");
  if (!parts || parts->size() < 2) return false;
  fpdm = (*parts)[0];
  fphm = (*parts)[1];
  return true;
}

void UpPDFThread::Execute() {
  idle_ = false;
  try {
    UploadPdfFolder();
  } catch (...) {
    // An exception leaving UploadPdfFolder skips its own final reset, so the busy flag is cleared
    // here instead.
    ctx_.m_pdfUploadBusy = false;
  }
  idle_ = true;
}

void UpPDFThread::UploadPdfFolder() {
  ctx_.m_pdfUploadBusy = true;
  const std::vector<std::string> files = CollectFiles(ctx_.m_pdf_path.get(), ".pdf");
  for (const std::string& file : files) {
    if (ctx_.m_stopping) break;
    const std::string content = FileToBase64(file);
    std::string fpdm, fphm;
    if (SplitPdfName(fs::path(file).filename().string(), fpdm, fphm)) UploadPdf(fpdm, fphm, content);
  }
  ctx_.m_pdfUploadBusy = false;
}

std::vector<std::string> UpPDFThread::CollectFiles(const std::string& folder, const std::string& extension) {
  std::vector<std::string> out;
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return out;
  const std::string wanted = Upper(extension);
  // The prefix has exactly one separator after the folder: "/data/pdf" and "/data/pdf/" both give
  // "/data/pdf/sub/a.PDF".
  const std::string prefix = (folder.back() == '/' || folder.back() == '\\') ? folder : folder + "/";
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  // The first iteration error ends the walk and keeps the files found so far; folders that deny
  // permission are skipped rather than ending it.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    const std::string name = it->path().filename().string();
    if (Upper(ExtensionOf(name)) != wanted) continue;
    out.push_back(prefix + it->path().lexically_relative(folder).generic_string());
  }
  return out;
}

int UpPDFThread::UploadPdf(const std::string& fpdm, const std::string& fphm, const std::string& content) {
  try {
    BrInvoice invoice(ctx_.app);
    // A result of 0 from IsPdfRecorded skips the cloud call with -1; without frmDB every file is
    // uploaded and nothing is recorded.
    if (ctx_.frmDB != nullptr && BrLocalData(*ctx_.frmDB).IsPdfRecorded(fpdm, fphm) == 0) return -1;
    const int c = invoice.UploadPdf(ctx_.m_fpnsr, ctx_.m_keyno, fpdm, fphm, content);
    if (c == 0 && ctx_.frmDB != nullptr) BrLocalData(*ctx_.frmDB).RecordPdf(fpdm, fphm, content);
    return c;
  } catch (const std::exception& e) {
    LogWithTag("UploadPdf：" + plat::ExceptionWords(e));
    return -1;
  }
}

}  // namespace quellon
