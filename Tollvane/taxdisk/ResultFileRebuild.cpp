#include "ResultFileRebuild.h"

#include <filesystem>
#include <set>
#include <vector>

#include "AppContext.h"
#include "IssueAttempt.h"
#include "IssuedLedger.h"
#include "JobFiles.h"
#include "LogFile.h"
#include "UploadedMarks.h"

namespace fs = std::filesystem;

namespace {
// In sk_file: the folder's files were checked against the ledger since it was made. Hidden, so no
// scan of the folder takes it.
constexpr char kChecked[] = ".ledger-checked";
}  // namespace

int RebuildResultFiles(AppContext& ctx) {
  const std::string folder = ctx.m_skFilePath;
  std::error_code ec;
  if (folder.empty() || fs::exists(fs::path(folder) / kChecked, ec)) return 0;

  // The ledger is walked one line at a time and only what may need its file is kept (serial and
  // time): a long history is never held whole. The files first, the list of finished uploads
  // after: an upload that ends meanwhile writes its mark before it removes its file, so an invoice
  // is either seen with its file or with its mark.
  struct Missing {
    std::string serial;
    std::string time;
  };
  std::set<std::string> seen;
  std::vector<Missing> missing;
  const bool readable = IssuedLedger::ForEachNotIn(ctx, {}, [&](const IssuedRecord& r) {
    if (!seen.insert(r.serial).second) return;  // the first invoice of a serial is its own
    if (r.content.empty() || IssueAttempt::Exists(ctx, r.serial)) return;  // settling writes it
    if (fs::exists(fs::path(folder) / (r.serial + ".sk"), ec)) return;
    missing.push_back({r.serial, r.time});
  });
  if (!readable) {
    WriteLog("开具台账无法读取，未能补写结果文件");
    return -1;
  }
  seen.clear();
  // A damaged or unreadable part of the list costs the uploads it held, sent again (UploadedMarks.h).
  const uploaded::Marks marks = uploaded::Load(ctx);
  int written = 0;
  bool ok = true;
  for (const Missing& m : missing) {
    if (marks.Done(m.serial, m.time)) continue;
    IssuedRecord r;
    if (IssuedLedger::FindBySerial(ctx, m.serial, &r) != IssuedLedger::Found::Yes || r.content.empty()) {
      ok = false;
      WriteLog("开具台账无法读取，未能补写结果文件:" + m.serial);
      continue;
    }
    if (WriteFileAtomic(folder, r.serial + ".sk", r.content, true, true) == 0) {
      ++written;
    } else {
      ok = false;
      WriteLog("按开具台账补写结果文件失败:" + folder + r.serial + ".sk");
    }
  }
  if (written > 0) WriteLog("按开具台账补写结果文件:" + std::to_string(written) + "个");
  if (ok && WriteFileAtomic(folder, kChecked, "1", false, true) != 0) WriteLog("结果文件核对标记未能保存:" + folder);
  return ok ? written : -1;
}
