#include "ErpDispatch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "AppContext.h"
#include "Base64.h"
#include "BrInvoice.h"
#include "BrMakeDZFPSKP.h"
#include "CloudLogin.h"
#include "Common.h"
#include "Gbk.h"
#include "InvoiceDocs.h"
#include "IssueLog.h"
#include "LogFile.h"
#include "NamedMutex.h"
#include "Publicfunc.h"
#include "SKPMgr.h"
#include "UiService.h"

namespace fs = std::filesystem;

namespace {

std::string RemoveCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string Result(const std::string& id, int n, const std::string& e, const std::string& tail = {}) {
  return "<business><id>" + id + "</id><result>" + std::to_string(n) + "</result><errormsg>" +
         TextHead(e, kErpMaxErrorText) + "</errormsg>" + tail + "</business>";
}

// An error text that repeats a long name the peer sent: the name is cut where it stands, so that
// what the text says of it stays readable.
std::string EchoCut(std::string e, const std::string& name) {
  const std::string cut = ErpHead(name, kErpEchoName);
  if (cut == name) return e;
  for (std::size_t at = e.find(name); at != std::string::npos; at = e.find(name, at + cut.size()))
    e.replace(at, name.size(), cut);
  return e;
}

bool IsShortResultType(const std::string& fplxdm) {
  return fplxdm == "026" || fplxdm == "025" || fplxdm == "004" || fplxdm == "007";
}

// The file name as this system spells it: "\" is a folder separator.
std::string ErpFilePath(const std::string& name) {
  std::string path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

std::string ErpHead(const std::string& text, std::size_t limit, bool checksum) {
  std::string gbk;
  if (!plat::Utf8ToGbk(text, gbk)) return checksum ? LogHead(text, limit) : TextHead(text, limit);
  if (gbk.size() <= limit) return text;
  // A GBK character is one byte below 0x81, else two.
  std::size_t cut = 0;
  while (cut < gbk.size()) {
    const std::size_t step = static_cast<unsigned char>(gbk[cut]) >= 0x81 ? 2 : 1;
    if (cut + step > limit) break;
    cut += step;
  }
  std::string out = plat::GbkToUtf8(std::string_view(gbk).substr(0, cut)) + "…(已截断，共" +
                    std::to_string(gbk.size()) + "字节";
  if (checksum) out += "，校验码" + Fnv1aHex(gbk);
  return out + ")";
}

std::string DecodeErpField(const std::string& text) {
  const std::string bytes = Base64Decode(RemoveCrLf(text));
  std::string gbk;
  if (!plat::IsValidUtf8(bytes) || !plat::Utf8ToGbk(bytes, gbk))
    throw std::runtime_error("coded element is no Base64 of UTF-8 text");
  return bytes;
}

std::string ErpFileRefusal(const AppContext& ctx, const std::string& id, const NamedFile& file,
                           const std::optional<Account>& sender) {
  if (file.realPath.empty() || file.realPath.front() != '/') return "无法确定文件位置";
  const fs::path real = fs::path(file.realPath).lexically_normal();
  const std::string name = real.filename().string();

  // The kernel's views of processes and devices look like regular files (of size 0) and tell
  // what no peer may have, this program's environment included, under any name they are given.
  if (file.kernelView) return "是系统文件，不能用于" + id;
  for (const char* system : {"/proc", "/sys", "/dev"}) {
    auto r = real.begin();
    bool inside = true;
    for (const auto& part : fs::path(system)) {
      if (r == real.end() || *r != part) {
        inside = false;
        break;
      }
      ++r;
    }
    if (inside) return "是系统文件，不能用于" + id;
  }
  // The program's files are told by what they are, not by the name that reached them: a folder of
  // the program bound elsewhere (mount --bind), or one of its files bound onto another name, is
  // still the program's.
  if (file.folders.empty()) return "无法确定文件位置";
  // The job tree holds the job folders: the folder above yun_file.
  fs::path yun = fs::path(ctx.m_yunFilePath).lexically_normal();
  if (!yun.empty() && yun.filename().empty()) yun = yun.parent_path();
  const std::string fpFile = yun.empty() ? std::string() : yun.parent_path().string();
  std::vector<FileIdentity> own;
  const std::vector<std::string> folders = {ctx.m_appPath, ctx.m_dataPath, ctx.m_hxFilePath, ctx.m_skFilePath,
                                            plat::RuntimeDir().string()};
  for (const std::string& folder : folders)
    own.push_back(FolderIdentity(folder));
  // The day logs of the main program and of the service it starts.
  for (const std::string& logs : SystemLogFolderPaths()) own.push_back(FolderIdentity(logs));

  // The one job folder of the id, and there no writer's hidden temporary file: the file's own
  // folder is that folder, and the file lies in it (not bound onto a name there from elsewhere).
  auto directlyIn = [&](const std::string& text) {
    const FileIdentity folder = FolderIdentity(text);
    if (!folder.known() || !file.folders.front().same(folder)) return false;
    for (const FileIdentity& o : own)
      if (o.same(folder)) return false;
    return file.identity.place.empty() || folder.place.empty() ||
           fs::path(file.identity.place).parent_path() == fs::path(folder.place);
  };
  const bool jobName = !name.empty() && name.front() != '.';
  const bool jobFolder =
      jobName && ((id == "filekp" && directlyIn(ctx.m_yunFilePath)) ||
                  (id == "DZFPUpload_SKP" && directlyIn(ctx.m_dzfpUploadPath)) ||
                  (id == "PushDzfpData" && (directlyIn(ctx.m_uploadCloudPath) || directlyIn(ctx.m_genCloudPath))));
  if (!jobFolder) {
    own.push_back(FolderIdentity(fpFile));
    for (const FileIdentity& folder : own)
      if (LiesWithin(file, folder)) return "是本程序自己的文件，不能用于" + id;
  }

  // The request acts with its sender's rights, never the program's: what the sender could not read
  // and delete itself, the program does not read, send or delete for it.
  if (sender) {
    const std::string who = "发送方(uid " + std::to_string(sender->uid) + ")";
    if (!MayRead(file, *sender)) return who + "自己无权读取这个文件，不能用于" + id;
    if (!MayDelete(file, *sender)) return who + "自己无权删除这个文件，不能用于" + id;
    return {};
  }
  // A sender that cannot be told (another machine, or a client gone before its turn) gets only the
  // job folder of its id, and there only what the program's own user put.
  if (!jobFolder) return "发送方的账户无法确定，只能使用本程序的开票文件夹中的文件，不能用于" + id;
  if (file.uid != ::geteuid()) return "不属于本程序的用户(uid " + std::to_string(file.uid) + ")，不能用于" + id;
  return {};
}

void FinishErpReply(ErpAfterReply& after, bool delivered) {
  NamedFile job = std::move(after.consumedJob);
  after.consumedJob = NamedFile{};
  if (!job.opened) return;
  if (!delivered) {
    // Its client never heard the result: the file stays, and the same request sent again is told
    // what became of its serial.
    WriteLog("ERP回复未送达，开具文件保留:" + job.path);
    return;
  }
  if (RemoveNamedFile(job)) WriteLog("ERP回复已送达，开具文件已删除:" + job.path);
  else WriteLog("开具文件已被换成另一个文件或发送方已无权删除，不删除:" + job.path);
}

int DispatchErpRequest(AppContext& ctx, const std::string& request, std::string& reply, const ErpDispatchHooks& hooks,
                       ErpAfterReply* after, ErpPeer peer) {
  const std::string filename = GetTagValue(request, "filename");
  const std::string id = GetTagValue(request, "id");
  int n = -1;
  std::string answer;

  const bool namesFile = id == "filekp" || id == "DZFPUpload_SKP" || id == "PushDzfpData";
  std::optional<Account> sender;
  if (namesFile && peer) sender = AccountOf(*peer);
  // The named file is checked on its descriptor, before anything of it is used; it is deleted
  // later only while its sender could still delete it.
  const NamedFileCheck check = [&ctx, id, &sender](NamedFile& file) {
    std::string why = ErpFileRefusal(ctx, id, file, sender);
    if (why.empty()) file.actor = sender;
    return why;
  };
  // The name stands whole in the request's own log entry; the lines of its work repeat only its head.
  std::vector<std::pair<std::string, std::string>> heads;
  if (namesFile)
    for (const std::string& name : {ErpFilePath(filename), filename})
      if (std::string head = ErpHead(name, kErpEchoName); head != name && (heads.empty() || heads[0].first != name))
        heads.emplace_back(name, std::move(head));
  const ScopedLogReplace cutNames(std::move(heads));
  if (namesFile && filename.size() > kErpMaxFileName) {
    // No file has such a name: nothing is opened, and the name is neither logged nor echoed whole.
    const std::string e = "文件名无效：" + ErpHead(ErpFilePath(filename), kErpEchoName) + " ,文件名过长";
    WriteLog(e);
    answer = Result(id, n, e);
  } else if (id == "filekp") {
    BrMakeDZFPSKP maker(ctx);
    maker.SetJobFileCheck(check, after != nullptr);
    n = maker.IssueFromFile(ErpFilePath(filename), ctx.m_timelog);
    if (after) after->consumedJob = maker.TakeConsumed();
    answer = Result(id, n, EchoCut(maker.GetErrorMsg(), ErpFilePath(filename)));
  } else if (id == "opapi") {
    try {
      const std::string decoded = DecodeErpField(filename);
      const std::string fplxdm = GetTagValue(decoded, "fplxdm");
      IssueLog::RunLog(ctx, "opapi fplxdm:" + fplxdm);
      BrMakeDZFPSKP maker(ctx);
      answer = maker.SKPOperateAPI(fplxdm, decoded, ctx.m_timelog);
      IssueLog::RunLog(ctx, "opapi SKPOperateAPI end:");
      if (IsShortResultType(fplxdm)) answer = MakeFPKJShortResult(answer, "", "", "");
    } catch (...) {
      IssueLog::RunLog(ctx, "opapi catch error:");
      answer.clear();
    }
  } else if (id == "skupload") {
    if (hooks.startSkUpload) hooks.startSkUpload();
  } else if (id == "DZFPUpload_SKP" || id == "PushDzfpData") {
    const std::string filedata = DecodeErpField(GetTagValue(request, "filedata"));
    const std::string path = ErpFilePath(filename);
    BrInvoice invoice(ctx);
    invoice.SetFileCheck(check);
    n = id == "DZFPUpload_SKP" ? invoice.DZFPUpload(path, filedata) : invoice.PushInvoiceData(path, filedata, true);
    if (n == 0) MarkLogWork();  // the document reached the cloud
    answer = Result(id, n, EchoCut(invoice.GetErrorMsg(), path));
  } else if (id == "GenPDFUrl") {
    const std::string data = DecodeErpField(GetTagValue(request, "data"));
    BrInvoice invoice(ctx);
    std::string pdfUrl;
    std::string spUrl;
    n = invoice.GenPdfUrl(data, pdfUrl, spUrl);
    answer = Result(id, n, invoice.GetErrorMsg(),
                    "<pdfurl>" + TextHead(pdfUrl, kErpMaxUrl) + "</pdfurl><spurl>" + TextHead(spUrl, kErpMaxUrl) +
                        "</spurl>");
  } else if (id == "sendheart") {
    const std::string time = GetTagValue(request, "time");
    (void)time;
  } else {
    // A request the service has no road for is told so instead of getting an empty reply.
    WriteLog(id.empty() ? std::string("ERP请求没有id") : "ERP请求id不支持:" + ErpHead(id, kErpEchoName));
    answer = id.empty() ? kErpNoId : kErpUnknownId;
  }

  reply = answer;
  return n;
}

int HandleErpRequest(AppContext& ctx, const std::string& request, std::string& reply, const ErpDispatchHooks& hooks,
                     ErpAfterReply* after, ErpPeer peer) {
  reply = kErpUnknownError;
  ctx.m_busy = true;
  int n = -1;
  try {
    std::string answer = reply;
    n = DispatchErpRequest(ctx, request, answer, hooks, after, peer);
    reply = answer;
  } catch (...) {
    WriteLog("ERP请求执行出错，回复未知错误");
    n = -1;
  }
  ctx.m_busy = false;
  return n;
}

std::string ErpTextForLog(const AppContext& ctx, const std::string& text) {
  // Only an opapi request carries coded passwords; any other text is cut without a whole copy.
  if (GetTagValue(text, "id") == "opapi") return ErpHead(MaskErpRequestForLog(ctx, text), kErpLogWhole, true);
  return ErpHead(text, kErpLogWhole, true);
}

std::string MaskErpRequestForLog(const AppContext& ctx, const std::string& request) {
  std::vector<std::string> secrets;
  for (const std::string& s : {ctx.m_skp_kl.get(), ctx.m_skp_keypwd.get()})
    if (!s.empty()) secrets.push_back(s);
  std::string out = request;
  if (GetTagValue(request, "id") != "opapi") return out;
  const std::string coded = GetTagValue(request, "filename");
  if (coded.empty()) return out;
  std::string decoded;
  try {
    decoded = DecodeErpField(coded);
  } catch (...) {
    return out;
  }
  const std::string masked = MaskSecrets(decoded, secrets);
  if (masked == decoded) return out;
  // The element is found the way GetTagValue found it: after the first "<filename>", or, when
  // there is none, from the tag's length + 1 (the plain search's position 0), which the disk
  // request also takes.
  constexpr std::string_view kTag = "filename";
  const std::size_t open = out.find("<filename>");
  const std::size_t from = open == std::string::npos ? kTag.size() + 1 : open + kTag.size() + 2;
  out.replace(from, coded.size(), Base64Encode(masked));
  return out;
}

bool HandleDeviceChange(AppContext& ctx, const std::function<void()>& startCheckKey) {
  ctx.m_askOnClose = false;
  if (!ctx.m_started || ctx.m_keytype.get() != "0") return false;
  WriteLog("正在进行USB拔插操作", "", "检测钥匙拔插：");
  if (startCheckKey) startCheckKey();
  return true;
}
