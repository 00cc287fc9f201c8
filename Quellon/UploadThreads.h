#pragma once
// The service's job-folder workers. Each runs once on a thread of its own (see ServiceCore), marks
// its kind busy while it works, walks one folder and hands each file to its per-file step
// (ServiceContext::steps).
#include <functional>
#include <string>

#include "ServiceContext.h"

namespace quellon {

// Hands every file of one folder (not of its sub-folders) whose extension equals `extension`
// without regard to letter case to `step`, in listing order. A folder that does not exist gives
// nothing. The listing is taken first, so a step may delete its file; the walk stops early when
// the service is ending. Exceptions of a step are logged and the walk goes on.
void ScanFolder(const ServiceContext& ctx, const std::string& folder, const std::string& extension,
                const std::function<void(const std::string& path)>& step);

// The service's upload of an FPSC document (cloud action UploadInvoice): `text`, or when it is
// empty the whole file at `path`, as Base64 of its UTF-8 text. A file is deleted once the cloud
// took it. 0 done; -1 nothing to send (logged); otherwise the cloud's code (logged, file kept).
int DZFPUpload(ServiceContext& ctx, const std::string& path, const std::string& text);

// Each worker's work: set its busy flag, scan, clear the flag (also when the work raises).
class SKUploadThread {
 public:
  explicit SKUploadThread(ServiceContext& ctx) : ctx_(ctx) {}
  void Execute();  // sk_file, ".sk"; a run-log line "搜索到文件：" + path before each file

 private:
  ServiceContext& ctx_;
};

class UploadDZFPThread {
 public:
  explicit UploadDZFPThread(ServiceContext& ctx) : ctx_(ctx) {}
  void Execute();  // dzfp_file/upload, ".txt"
  // The default per-file step: DZFPUpload(path, "").
  static int UploadDzfpFile(ServiceContext& ctx, const std::string& path);

 private:
  ServiceContext& ctx_;
};

class UploadCloudThread {
 public:
  explicit UploadCloudThread(ServiceContext& ctx) : ctx_(ctx) {}
  void Execute();  // dzfp_file/upload_cloud, ".txt" (gen/ is left to the main program)
  // The default per-file step: BrInvoice::PushInvoiceData(path, "", log on).
  static int PushCloudFile(ServiceContext& ctx, const std::string& path);

 private:
  ServiceContext& ctx_;
};

}  // namespace quellon
