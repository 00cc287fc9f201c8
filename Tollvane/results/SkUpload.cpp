#include "SkUpload.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <filesystem>
#include <system_error>

#include "AppContext.h"
#include "Base64.h"
#include "BrInvoice.h"
#include "Common.h"
#include "InvoiceDocs.h"
#include "JobFiles.h"
#include "LogFile.h"
#include "RunLog.h"
#include "UploadedMarks.h"
#include "Paths.h"
#include "Publicfunc.h"

namespace fs = std::filesystem;

bool SkResultFile::Load(const std::string& path) {
  *this = SkResultFile();
  text = ReadNamedText(path, file);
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

using plat::SyncFolder;

// FNV-1a, 64 bits, as hexadecimal text.
std::string ContentHash(const std::string& text) { return Fnv1aHex(text); }

// What of one result file's road is done, kept beside it ("." + file name + ".steps": hidden, like
// the writers' temporary files, from those who watch the folder) and synced after
// every step, so that a program killed half-way, or a result file kept for a later scan, goes on
// with the first step not done instead of sending again what the cloud already took. A step is
// done once the cloud took it or its retry job file is written (the retry worker owns it then).
// The record names the content of the result file it belongs to: one left behind by a replaced
// file of the same name is not taken for the new file.
//
// What remains: a step whose reply came but whose record was not yet synced when the program died
// is sent again; a record whose result file was removed just before the program died stays behind
// (it matches only a file of the same content, whose steps it rightly holds).
class StepRecord {
 public:
  StepRecord(const std::string& skPath, const std::string& skText)
      : folder_(fs::path(skPath).parent_path().string() + "/"),
        name_("." + fs::path(skPath).filename().string() + ".steps"),
        identity_(std::to_string(skText.size()) + ":" + ContentHash(skText)) {
    std::ifstream in(folder_ + name_, std::ios::binary);
    if (!in) return;
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (values["file"] != identity_) {
      WriteLog("结果文件已更换，旧的上传记录不用:" + folder_ + name_);
      return;
    }
    fpsc = values["fpsc"] == "1";
    gen = values["gen"] == "1";
    push = values["push"] == "1";
    if (values.count("pdf")) {
      const std::string pdf = values["pdf"];
      const auto comma = pdf.find(',');
      try {
        pdfUrl = Base64Decode(pdf.substr(0, comma));
        if (comma != std::string::npos) spUrl = Base64Decode(pdf.substr(comma + 1));
        this->pdf = true;
      } catch (...) {
        pdfUrl.clear();
        spUrl.clear();
      }
    }
  }

  bool fpsc = false;  // the FPSC upload
  bool pdf = false;   // the PDF-address request answered: pdfUrl and spUrl hold its addresses
  bool gen = false;   // the PDF-address request was refused and its retry job written: no push here
  bool push = false;  // the push of the result document
  std::string pdfUrl;
  std::string spUrl;

  StepRecord(const StepRecord&) = delete;
  StepRecord& operator=(const StepRecord&) = delete;
  // A step settled and not yet written is written now, also on the way out of an exception.
  ~StepRecord() {
    try {
      Flush();
    } catch (...) {
    }
  }

  // The step is settled. Its record is written before the next step goes to the cloud (Flush), or
  // replaced by the removal of the result file when it was the last: either way a step is sent again
  // only when the program died between its reply and that next sync, as with a record synced at once,
  // and the last step of a road costs no record of its own.
  void Settle(bool& step) {
    step = true;
    pending_ = true;
  }

  // Writes the record (WriteFileAtomic syncs it with its folder). A record that cannot be written is
  // logged and the road goes on: only a kill before the next record would then repeat the step.
  void Flush() {
    if (!pending_) return;
    pending_ = false;
    std::string text = "file=" + identity_ + "\n";
    if (fpsc) text += "fpsc=1\n";
    if (pdf) text += "pdf=" + Base64Encode(pdfUrl) + "," + Base64Encode(spUrl) + "\n";
    if (gen) text += "gen=1\n";
    if (push) text += "push=1\n";
    if (WriteFileAtomic(folder_, name_, text, false, false) != 0) WriteLog("上传记录未能保存:" + folder_ + name_);
  }

  // After the result file is gone: what was settled needs no record any more.
  void Remove() {
    pending_ = false;
    std::error_code ec;
    fs::remove(folder_ + name_, ec);
    SyncFolder(folder_);
  }

 private:
  std::string folder_;
  std::string name_;
  std::string identity_;
  bool pending_ = false;  // a step settled since the record was last written
};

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
  // The issuer writes the result file before it closes the attempt; a crash between the two leaves
  // both, and the next start completes the attempt by writing the file again where it is missing.
  // Taken now, the file would be uploaded and removed, then written and uploaded a second time.
  const std::string stem = fs::path(path).stem().string();
  if (AttemptRecordOpen(ctx, stem) || (sk.serial != stem && AttemptRecordOpen(ctx, sk.serial))) {
    WriteRunLog(ctx, "开具记录未关闭，结果文件暂不上传:" + path);
    return 0;
  }
  StepRecord steps(path, sk.text);

  BrInvoice invoice(ctx);
  bool done = false;
  // A job file that could not be written keeps the result file: nothing of the invoice is lost.
  bool jobsWritten = true;
  auto saveJob = [&](const std::string& request, const std::string& data, int kind, const std::string& extra) {
    const int r = form.service ? quellon::SaveSuccessFile(ctx, request, data, sk.serial, kind, extra)
                               : SaveSuccessFile(ctx, request, data, sk.serial, kind);
    if (r != 0) jobsWritten = false;
    return r == 0;
  };
  // The FPSC document and its upload; false when the upload failed.
  auto uploadFpsc = [&](const std::string& suffix, const std::string& extra) {
    steps.Flush();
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
  // Marks a step done once its outcome is settled (taken, or its retry job written).
  auto settle = [&](bool& step, bool settled) {
    if (settled) steps.Settle(step);
  };
  // What the cloud is asked next must not be asked again after a kill: the steps before are synced.
  auto push = [&](const std::string& document) {
    steps.Flush();
    return Push(invoice, document, form.service);
  };

  if (sk.nRet == "0" && sk.type == "026") {
    if (!steps.fpsc) {
      bool settled = uploadFpsc("", sk.skptype);
      if (!settled) settled = form.service ? saveJob(sk.inc, sk.answer, 2, sk.skptype)
                                           : saveJob(sk.ski, sk.answer, kJobUpload, "");
      settle(steps.fpsc, settled);
    }
    done = true;

    const std::string& request = form.service ? sk.inc : sk.ski;
    if (!steps.pdf && !steps.gen) {
      std::string pdfUrl;
      std::string spUrl;
      int r = -1;
      steps.Flush();
      try {
        r = invoice.GenPdfUrl(sk.answer, pdfUrl, spUrl);
      } catch (...) {
        if (!form.service) throw;
        r = -1;
      }
      if (r == 0) {
        steps.pdfUrl = pdfUrl;
        steps.spUrl = spUrl;
        settle(steps.pdf, true);
      } else {
        settle(steps.gen, saveJob(request, MakeFPKJResult(ctx, sk.serial, sk.answer, pdfUrl, spUrl), kJobGenCloud, ""));
      }
    }
    if (steps.pdf && !steps.push) {
      const std::string fpkj = MakeFPKJResult(ctx, sk.serial, sk.answer, steps.pdfUrl, steps.spUrl);
      bool settled = push(fpkj) == PushResult::Ok;
      if (!settled) settled = saveJob(request, fpkj, kJobUploadCloud, "");
      settle(steps.push, settled);
    }
  } else if (sk.nRet == "0" && form.service) {
    // Paper invoices (and an answer without a type).
    if (!steps.fpsc) settle(steps.fpsc, uploadFpsc("(zzfp)", "1") || saveJob(sk.inc, sk.answer, 1, "1"));
    if (!steps.push) {
      const std::string fpkj = MakeFPKJResult(ctx, sk.serial, sk.answer, "", "");
      const PushResult pushed = push(fpkj);
      if (pushed == PushResult::Raised) return -99;
      bool settled = pushed == PushResult::Ok;
      if (!settled) {
        WriteRunLog(ctx, "开票失败 PushDzfpData 失败,开始保存到本地 st_cloud");
        // The retry pushes the document this push carried (the disk's bare answer has no serial
        // number and no taxpayer, so the cloud could not place it).
        settled = saveJob(sk.inc, fpkj, kJobUploadCloud, "");
      }
      settle(steps.push, settled);
    }
    done = true;
  } else if (sk.nRet != "0") {
    if (!steps.push) {
      WriteRunLog(ctx, "开票失败" + invoice.GetErrorMsg());
      const std::string fpkj = MakeFPKJResult(ctx, sk.serial, sk.answer, "", "");
      WriteRunLog(ctx, "开票失败 PushDzfpData");
      const PushResult pushed = push(fpkj);
      if (pushed == PushResult::Raised) return -99;
      bool settled = pushed == PushResult::Ok;
      if (!settled) {
        WriteRunLog(ctx, "开票失败 PushDzfpData 失败,开始保存到本地 st_cloud");
        settled = saveJob(sk.ski, sk.answer, kJobUploadCloud, "");
      }
      settle(steps.push, settled);
    }
    done = true;
  }
  // The main program leaves an issued invoice of another type (or one whose answer did not decode)
  // for later scans.

  if (done) {
    if (jobsWritten) {
      WriteRunLog(ctx, "上传活动执行完毕 删除skfile(delfile)" + path);
      // Known as uploaded before its file goes, so that a start that rebuilds lost result files
      // from the ledger does not send it again. Failure results are in no ledger: no mark.
      // A mark that cannot be written keeps the file; its step record keeps what was sent.
      if (sk.nRet == "0" && !sk.serial.empty() && !uploaded::Mark(ctx, sk.serial)) {
        WriteLog("上传完成记录未能保存，保留结果文件:" + path);
      } else if (RemoveNamedFile(sk.file)) {
        steps.Remove();
      } else {
        WriteLog("结果文件删除失败:" + path);
      }
    } else {
      WriteLog("重试文件未能保存，保留结果文件:" + path);
    }
  }
  return 0;
}
