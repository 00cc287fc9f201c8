#pragma once
// The road of an issued invoice from its result file (".sk" in sk_file) to the cloud: the FPSC
// upload document to the upload address, the PDF address from the cloud, the FPKJ result document
// pushed to the cloud. Every step that fails leaves a job file for a retry worker; the result file
// is deleted once its branch is done and every job file it needed was written (a job file that
// could not be written keeps the result file, so the next scan tries the whole road again).
//
// The step itself is shared with the service (SkUpload.h).
#include <atomic>
#include <string>

#include "SkUpload.h"

struct AppContext;

class SKUploadThread {
 public:
  // One result file (the main program's form of the step): -1 when the file is empty, unreadable
  // or gone, otherwise 0 (also when another worker holds it). Run-log lines follow ctx.m_timelog.
  static int UploadSkFile(AppContext& ctx, const std::string& path);

  // The worker's work: sets `busy`, hands every ".sk" file of ctx.m_skFilePath to UploadSkFile,
  // clears `busy` (also when a step fails). With `stop`, the scan ends after the file in hand once
  // it is set.
  static void Work(AppContext& ctx, std::atomic<bool>& busy, const std::atomic<bool>* stop = nullptr);
};
