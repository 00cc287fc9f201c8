#include "IssueAttempt.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "AppContext.h"
#include "Base64.h"
#include "BrLocalData.h"
#include "Common.h"
#include "DocText.h"
#include "JobFiles.h"
#include "LogFile.h"
#include "Publicfunc.h"
#include "SKPMgr.h"

namespace fs = std::filesystem;

namespace {

using doctext::Element;
using doctext::Tag;

constexpr const char* kExtension = ".att";

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string Decode(const std::string& base64) { return base64.empty() ? std::string() : Base64Decode(base64); }

}  // namespace

std::string IssueAttempt::Folder(const AppContext& ctx) {
  std::string base = ctx.m_dataPath;
  if (base.empty()) base = (fs::path(ctx.m_skFilePath).parent_path().parent_path() / "data").string() + "/";
  for (char& c : base)
    if (c == '\\') c = '/';
  if (!base.empty() && base.back() != '/') base += '/';
  return base + "attempt/";
}

int IssueAttempt::Save(const AppContext& ctx) const {
  const std::string folder = Folder(ctx);
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string text = Element("serial", serial) + Element("kind", kind) + Element("fplxdm", fplxdm) +
                           Element("fpdm", fpdm) + Element("fphm", fphm) + Element("time", time) +
                           Element("request", Base64Encode(request)) +
                           Element("diskRequest", Base64Encode(diskRequest));
  if (WriteFileAtomic(folder, serial + kExtension, text, false, false) != 0) {
    WriteLog("开具记录写入失败，不开具:" + serial);
    return -1;
  }
  SyncFolder(folder);
  return 0;
}

bool IssueAttempt::Load(const AppContext& ctx, const std::string& serial, IssueAttempt& out) {
  if (!IsSafeFileName(serial + kExtension)) return false;
  std::string text;
  try {
    text = LoadTextFile(Folder(ctx) + serial + kExtension);
  } catch (...) {
    return false;
  }
  if (text.empty()) return false;
  out.serial = Tag(text, "serial");
  out.kind = Tag(text, "kind");
  out.fplxdm = Tag(text, "fplxdm");
  out.fpdm = Tag(text, "fpdm");
  out.fphm = Tag(text, "fphm");
  out.time = Tag(text, "time");
  out.request = Decode(Tag(text, "request"));
  out.diskRequest = Decode(Tag(text, "diskRequest"));
  if (out.serial.empty()) out.serial = serial;
  return true;
}

bool IssueAttempt::Exists(const AppContext& ctx, const std::string& serial) {
  if (!IsSafeFileName(serial + kExtension)) return false;
  std::error_code ec;
  return fs::exists(Folder(ctx) + serial + kExtension, ec);
}

void IssueAttempt::Clear(const AppContext& ctx, const std::string& serial) {
  if (!IsSafeFileName(serial + kExtension)) return;
  std::error_code ec;
  fs::remove(Folder(ctx) + serial + kExtension, ec);
  SyncFolder(Folder(ctx));
}

std::vector<std::string> IssueAttempt::OpenSerials(const AppContext& ctx) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(Folder(ctx), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p.extension() == kExtension && p.filename().string()[0] != '.') out.push_back(p.stem().string());
  }
  return out;
}

AttemptState ResolveAttempt(CSKPMgr& mgr, const IssueAttempt& attempt, std::string& answer) {
  if (attempt.fpdm.empty() || attempt.fphm.empty()) return AttemptState::Unknown;
  std::string code;
  std::string number;
  if (mgr.QueryCurrentNo(attempt.fplxdm, code, number) != 0) return AttemptState::Unknown;
  // The disk still offers the number it was about to give: this request was not issued.
  if (code == attempt.fpdm && number == attempt.fphm) return AttemptState::NotIssued;

  __FPINFO info;
  std::string fpcx;
  if (mgr.QueryInvoice(attempt.fplxdm, attempt.fpdm, attempt.fphm, info, fpcx) != 0) {
    WriteLog("开具记录核对：发票" + attempt.fpdm + attempt.fphm + "查询失败，" + attempt.serial + "暂不处理");
    return AttemptState::Unknown;
  }
  // Every issue goes through the record, one at a time: the number recorded before this request was
  // sent can only have gone to this request.
  std::string hjje = Tag(fpcx, "hjje");
  if (hjje.empty()) hjje = Tag(attempt.diskRequest, "hjje");
  answer = "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body yylxdm=\"1\">"
           "<output>" +
           Element("fplxdm", info.fplxdm.empty() ? attempt.fplxdm : info.fplxdm) + Element("fpdm", info.fpdm) +
           Element("fphm", info.fphm) + Element("kprq", info.kprq) + Element("hjje", hjje) +
           Element("skm", info.skm) + Element("jym", info.jym) +
           "<returncode>0</returncode><returnmsg>开具成功</returnmsg></output></body></business>";
  return AttemptState::Issued;
}
