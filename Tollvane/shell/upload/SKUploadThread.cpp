#include "SKUploadThread.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "AppContext.h"
#include "BrInvoice.h"
#include "Common.h"
#include "InvoiceDocs.h"
#include "JobFiles.h"
#include "LogFile.h"
#include "RunLog.h"
#include "UploadWorkers.h"

namespace fs = std::filesystem;

bool SkResultFile::Load(const std::string& path) {
  *this = SkResultFile();
  try {
    text = ::LoadTextFile(path);
  } catch (...) {
    text.clear();
  }
  if (text.empty()) return false;
  nRet = GetTagValue(text, "nRet");
  const std::string data = GetTagValue(text, "data");
  ski = GetTagValue(text, "sSKInvoiceXml");
  inc = GetTagValue(text, "AIncData");
  skptype = GetTagValue(text, "skptype");
  // What decodes is kept; a failure leaves the rest as far as it came.
  try {
    if (!ski.empty()) ski = DecodeCloudField(ski);
    if (!inc.empty()) inc = DecodeCloudField(inc);
    serial = GetTagValue(inc, "FPQQLSH");
    if (!data.empty()) {
      answer = DecodeCloudField(data);
      if (!answer.empty()) type = GetTagValue(answer, "fplxdm");
    }
  } catch (...) {
  }
  return true;
}

SkFileClaim::SkFileClaim(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    busy_ = errno == EWOULDBLOCK;
    ::close(fd);
    return;
  }
  // The holder before us may have deleted the file after we opened it: only the file that is still
  // at the path counts.
  struct stat held {};
  struct stat now {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &now) != 0 || held.st_dev != now.st_dev ||
      held.st_ino != now.st_ino) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

SkFileClaim::~SkFileClaim() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

void DeleteResultFile(const AppContext& ctx, const std::string& path) {
  WriteRunLog(ctx, "上传活动执行完毕 删除skfile(delfile)" + path);
  std::error_code ec;
  if (!fs::remove(path, ec)) WriteLog("结果文件删除失败:" + path + (ec ? " " + ec.message() : std::string()));
}

}  // namespace

int SKUploadThread::UploadSkFile(AppContext& ctx, const std::string& path) {
  SkFileClaim claim(path);
  if (claim.Busy()) return 0;
  if (!claim.Held()) return -1;

  SkResultFile sk;
  if (!sk.Load(path)) return -1;

  BrInvoice invoice(ctx);
  bool done = false;
  // A job file that could not be written keeps the result file: nothing of the invoice is lost.
  bool jobsWritten = true;
  auto saveJob = [&](const std::string& request, const std::string& payload, int kind) {
    if (SaveSuccessFile(ctx, request, payload, sk.serial, kind) != 0) jobsWritten = false;
  };

  if (sk.nRet == "0" && sk.type == "026") {
    WriteRunLog(ctx, "start GetData_DZFPUpLoad");
    std::string fpsc;
    try {
      fpsc = GetData_DZFPUpLoad(ctx, sk.ski, sk.answer, sk.inc);
    } catch (...) {
      WriteRunLog(ctx, "catch GetData_DZFPUpLoad");
      fpsc.clear();
    }
    WriteRunLog(ctx, "end GetData_DZFPUpLoad");

    WriteRunLog(ctx, "start DZFPUpload");
    int r = invoice.DZFPUpload("", fpsc);
    if (r != 0) {
      WriteRunLog(ctx, "DZFPUpload error + start SaveSuccessFile");
      saveJob(sk.ski, sk.answer, kJobUpload);
    } else {
      WriteRunLog(ctx, "DZFPUpload OK");
    }
    done = true;

    std::string pdfUrl;
    std::string spUrl;
    r = invoice.GenPdfUrl(sk.answer, pdfUrl, spUrl);
    const std::string fpkj = MakeFPKJResult(ctx, sk.serial, sk.answer, pdfUrl, spUrl);
    if (r != 0) {
      saveJob(sk.ski, fpkj, kJobGenCloud);
    } else if (invoice.PushInvoiceData("", fpkj, false) != 0) {
      saveJob(sk.ski, fpkj, kJobUploadCloud);
    }
  } else if (sk.nRet != "0") {
    WriteRunLog(ctx, "开票失败" + invoice.GetErrorMsg());
    const std::string fpkj = MakeFPKJResult(ctx, sk.serial, sk.answer, "", "");
    WriteRunLog(ctx, "开票失败 PushDzfpData");
    if (invoice.PushInvoiceData("", fpkj, false) != 0) {
      WriteRunLog(ctx, "开票失败 PushDzfpData 失败,开始保存到本地 st_cloud");
      saveJob(sk.ski, sk.answer, kJobUploadCloud);
    }
    done = true;
  }
  // An issued invoice of another type (or one whose answer did not decode) stays for later scans.

  if (done) {
    if (jobsWritten) {
      DeleteResultFile(ctx, path);
    } else {
      WriteLog("重试文件未能保存，保留结果文件:" + path);
    }
  }
  return 0;
}

void SKUploadThread::Work(AppContext& ctx, std::atomic<bool>& busy, const std::atomic<bool>* stop) {
  upload::BusyScope scope(busy);
  upload::ScanFolder(
      ctx.m_skFilePath, ".sk", [&](const std::string& path) { UploadSkFile(ctx, path); }, stop);
}
