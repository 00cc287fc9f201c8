#include "ErpDispatch.h"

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
  return "<business><id>" + id + "</id><result>" + std::to_string(n) + "</result><errormsg>" + e + "</errormsg>" +
         tail + "</business>";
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

std::string DecodeErpField(const std::string& text) {
  const std::string bytes = Base64Decode(RemoveCrLf(text));
  std::string gbk;
  if (!plat::IsValidUtf8(bytes) || !plat::Utf8ToGbk(bytes, gbk))
    throw std::runtime_error("coded element is no Base64 of UTF-8 text");
  return bytes;
}

std::string ErpFileRefusal(const std::string& name) {
  const std::string path = ErpFilePath(name);
  if (path.find('\0') != std::string::npos) return "文件名无效：" + name;
  if (path.empty()) return {};
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(fs::path(path), ec);
  if (fs::is_symlink(st)) return "文件名无效：" + name + " ,是符号链接";
  if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) return {};
  if (!fs::is_regular_file(st)) return "文件名无效：" + name + " ,不是普通文件";
  return {};
}

int DispatchErpRequest(AppContext& ctx, const std::string& request, std::string& reply, const ErpDispatchHooks& hooks) {
  const std::string filename = GetTagValue(request, "filename");
  const std::string id = GetTagValue(request, "id");
  int n = -1;
  std::string answer;

  if (id == "filekp") {
    std::string e = ErpFileRefusal(filename);
    if (!e.empty()) {
      // The job step reads the file and deletes it: never through a link, never a folder or device.
      WriteLog("filekp " + e + "，不开具");
    } else {
      BrMakeDZFPSKP maker(ctx);
      n = maker.IssueFromFile(ErpFilePath(filename), ctx.m_timelog);
      e = maker.GetErrorMsg();
    }
    answer = Result(id, n, e);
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
    std::string e = ErpFileRefusal(filename);
    if (!e.empty()) {
      // The cloud step reads the named file and deletes it after success.
      WriteLog(id + " " + e + "，不上传");
    } else {
      const std::string path = ErpFilePath(filename);
      BrInvoice invoice(ctx);
      n = id == "DZFPUpload_SKP" ? invoice.DZFPUpload(path, filedata) : invoice.PushInvoiceData(path, filedata, true);
      e = invoice.GetErrorMsg();
    }
    answer = Result(id, n, e);
  } else if (id == "GenPDFUrl") {
    const std::string data = DecodeErpField(GetTagValue(request, "data"));
    BrInvoice invoice(ctx);
    std::string pdfUrl;
    std::string spUrl;
    n = invoice.GenPdfUrl(data, pdfUrl, spUrl);
    answer = Result(id, n, invoice.GetErrorMsg(), "<pdfurl>" + pdfUrl + "</pdfurl><spurl>" + spUrl + "</spurl>");
  } else if (id == "sendheart") {
    const std::string time = GetTagValue(request, "time");
    (void)time;
  } else {
    // A request the service has no road for is told so instead of getting an empty reply.
    WriteLog(id.empty() ? std::string("ERP请求没有id") : "ERP请求id不支持:" + id);
    answer = id.empty() ? kErpNoId : kErpUnknownId;
  }

  reply = answer;
  return n;
}

int HandleErpRequest(AppContext& ctx, const std::string& request, std::string& reply, const ErpDispatchHooks& hooks) {
  reply = kErpUnknownError;
  ctx.m_busy = true;
  int n = -1;
  try {
    std::string answer = reply;
    n = DispatchErpRequest(ctx, request, answer, hooks);
    reply = answer;
  } catch (const std::exception& e) {
    WriteLog(std::string("ERP dispatch failed: ") + e.what());
    n = -1;
  } catch (...) {
    WriteLog("ERP dispatch failed");
    n = -1;
  }
  ctx.m_busy = false;
  return n;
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
