#pragma once
// The job-folder workers of the upload form and their per-file steps, shared by Tollvane and
// Quellon:
//   UploadDZFPThread   dzfp_file/upload/        FPSC upload documents to the upload address
//   UploadCloudThread  dzfp_file/upload_cloud/  FPKJ result documents pushed to the cloud
//   GenCloudThread     dzfp_file/upload_cloud/gen/  result documents waiting for their PDF address
// A file the cloud does not accept stays in its folder for the next worker of its kind.
#include <atomic>
#include <functional>
#include <string>

struct AppContext;

// A per-file step: gets the context and the path of one file; its result is not used by the scan.
using UploadFileStep = std::function<int(AppContext& ctx, const std::string& path)>;

namespace upload {

// The shared folder walk (ScanFolder.h) with a stop flag: the scan ends after the file in hand
// once `stop` is set.
void ScanFolder(const std::string& folder, const std::string& extension,
                const std::function<void(const std::string& path)>& step, const std::atomic<bool>* stop = nullptr);

// Sets a busy flag for the life of the object (cleared also when the work raises).
class BusyScope {
 public:
  explicit BusyScope(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~BusyScope() { flag_ = false; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// The common work of the three workers: set `busy`, scan `folder` for ".txt" with `step`, clear.
void RunFolderWorker(AppContext& ctx, const std::string& folder, const UploadFileStep& step, std::atomic<bool>& busy,
                     const std::atomic<bool>* stop);

}  // namespace upload

class UploadDZFPThread {
 public:
  // BrInvoice::DZFPUpload(path, ""): posts the file's text to the upload address and deletes the
  // file when the answer's RETURNCODE is 0.
  static int UploadDzfpFile(AppContext& ctx, const std::string& path);
  // ctx.m_dzfpUploadPath with `step` (UploadDzfpFile when empty).
  static void Work(AppContext& ctx, std::atomic<bool>& busy, const UploadFileStep& step = {},
                   const std::atomic<bool>* stop = nullptr);
};

class UploadCloudThread {
 public:
  // BrInvoice::PushInvoiceData(path, "", log on): pushes the file's text, deletes it on success.
  static int PushCloudFile(AppContext& ctx, const std::string& path);
  // ctx.m_uploadCloudPath (gen/ is not entered) with `step` (PushCloudFile when empty).
  static void Work(AppContext& ctx, std::atomic<bool>& busy, const UploadFileStep& step = {},
                   const std::atomic<bool>* stop = nullptr);
};

class GenCloudThread {
 public:
  // Asks the cloud for the PDF address of the result document in gen/, rebuilds the document with
  // the addresses and moves it to upload_cloud/ under the same name (a file already there is left
  // unchanged). The gen/ file stays when the cloud refused, or when the rebuilt document could not
  // be written. 0 moved, otherwise the cloud's code or -1.
  static int GenPdfFile(AppContext& ctx, const std::string& path);
  // ctx.m_genCloudPath with `step` (GenPdfFile when empty).
  static void Work(AppContext& ctx, std::atomic<bool>& busy, const UploadFileStep& step = {},
                   const std::atomic<bool>* stop = nullptr);
};
