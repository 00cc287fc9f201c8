#include "SkUpload.h"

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

// A push as each form makes it: the service logs and tells a raise apart from a refusal.
enum class PushResult { Ok, Failed, Raised };

PushResult Push(BrInvoice& invoice, const std::string& document, bool service) {
  if (!service) return invoice.PushInvoiceData("", document, false) == 0 ? PushResult::Ok : PushResult::Failed;
  try {
    return invoice.PushInvoiceData("", document, true) == 0 ? PushResult::Ok : PushResult::Failed;
  } catch (...) {
    return PushResult::Raised;
  }
}

}  // namespace

int UploadSkFile(AppContext& ctx, const std::string& path, const SkUploadForm& form) {
  SkFileClaim claim(path);
  if (claim.Busy()) return 0;
  if (!claim.Held()) return -1;

  SkResultFile sk;
  if (!sk.Load(path)) return -1;

  BrInvoice invoice(ctx);
  bool done = false;
  // A job file that could not be written keeps the result file: nothing of the invoice is lost.
  bool jobsWritten = true;
  auto saveJob = [&](const std::string& request, const std::string& data, int kind, const std::string& extra) {
    const int r = form.service ? quellon::SaveSuccessFile(ctx, request, data, sk.serial, kind, extra)
                               : SaveSuccessFile(ctx, request, data, sk.serial, kind);
    if (r != 0) jobsWritten = false;
  };
  // The FPSC document and its upload; false when the upload failed.
  auto uploadFpsc = [&](const std::string& suffix, const std::string& extra) {
    WriteRunLog(ctx, "start GetData_DZFPUpLoad" + suffix);
    std::string fpsc;
    try {
      fpsc = form.service ? quellon::GetData_DZFPUpLoad(ctx, sk.inc, sk.answer, sk.inc, extra)
                          : GetData_DZFPUpLoad(ctx, sk.ski, sk.answer, sk.inc);
    } catch (...) {
      WriteRunLog(ctx, "catch GetData_DZFPUpLoad" + suffix);
      fpsc.clear();
    }
    WriteRunLog(ctx, "end GetData_DZFPUpLoad" + suffix);
    WriteRunLog(ctx, "start DZFPUpload" + suffix);
    int r = -1;
    try {
      r = form.service ? (form.dzfpUpload ? form.dzfpUpload("", fpsc) : -1) : invoice.DZFPUpload("", fpsc);
    } catch (...) {
      if (!form.service) throw;
      r = -1;
    }
    if (r != 0) {
      WriteRunLog(ctx, "DZFPUpload" + suffix + " error + start SaveSuccessFile");
      return false;
    }
    WriteRunLog(ctx, "DZFPUpload" + suffix + " OK");
    return true;
  };

  if (sk.nRet == "0" && sk.type == "026") {
    if (!uploadFpsc("", sk.skptype)) {
      if (form.service) saveJob(sk.inc, sk.answer, 2, sk.skptype);
      else saveJob(sk.ski, sk.answer, kJobUpload, "");
    }
    done = true;

    std::string pdfUrl;
    std::string spUrl;
    int r = -1;
    try {
      r = invoice.GenPdfUrl(sk.answer, pdfUrl, spUrl);
    } catch (...) {
      if (!form.service) throw;
      r = -1;
    }
    const std::string fpkj = MakeFPKJResult(ctx, sk.serial, sk.answer, pdfUrl, spUrl);
    const std::string& request = form.service ? sk.inc : sk.ski;
    if (r != 0) {
      saveJob(request, fpkj, kJobGenCloud, "");
    } else if (Push(invoice, fpkj, form.service) != PushResult::Ok) {
      saveJob(request, fpkj, kJobUploadCloud, "");
    }
  } else if (sk.nRet == "0" && form.service) {
    // Paper invoices (and an answer without a type).
    if (!uploadFpsc("(zzfp)", "1")) saveJob(sk.inc, sk.answer, 1, "1");
    const std::string fpkj = MakeFPKJResult(ctx, sk.serial, sk.answer, "", "");
    const PushResult pushed = Push(invoice, fpkj, true);
    if (pushed == PushResult::Raised) return -99;
    if (pushed == PushResult::Failed) {
      WriteRunLog(ctx, "开票失败 PushDzfpData 失败,开始保存到本地 st_cloud");
      // The retry pushes the document this push carried (the disk's bare answer has no serial
      // number and no taxpayer, so the cloud could not place it).
      saveJob(sk.inc, fpkj, kJobUploadCloud, "");
    }
    done = true;
  } else if (sk.nRet != "0") {
    WriteRunLog(ctx, "开票失败" + invoice.GetErrorMsg());
    const std::string fpkj = MakeFPKJResult(ctx, sk.serial, sk.answer, "", "");
    WriteRunLog(ctx, "开票失败 PushDzfpData");
    const PushResult pushed = Push(invoice, fpkj, form.service);
    if (pushed == PushResult::Raised) return -99;
    if (pushed == PushResult::Failed) {
      WriteRunLog(ctx, "开票失败 PushDzfpData 失败,开始保存到本地 st_cloud");
      saveJob(sk.ski, sk.answer, kJobUploadCloud, "");
    }
    done = true;
  }
  // The main program leaves an issued invoice of another type (or one whose answer did not decode)
  // for later scans.

  if (done) {
    if (jobsWritten) {
      WriteRunLog(ctx, "上传活动执行完毕 删除skfile(delfile)" + path);
      std::error_code ec;
      if (!fs::remove(path, ec)) WriteLog("结果文件删除失败:" + path + (ec ? " " + ec.message() : std::string()));
    } else {
      WriteLog("重试文件未能保存，保留结果文件:" + path);
    }
  }
  return 0;
}
