/*
 * Manual upload of the disk's pending invoices: for each type the disk manager is asked for the
 * normal and voided counts not yet uploaded, the user confirms their sum, and each count that is
 * not "0" is uploaded in turn. Every failure ends in a box, and a failing type does not stop
 * UploadSJ from going on to the next.
 */
#include "ManualUpload.h"

#include <memory>

#include "AppContext.h"
#include "Common.h"
#include "Ini.h"
#include "SKPMgr.h"
#include "TdkBoxes.h"

namespace tdk {
namespace {

constexpr const char* kNotInstalled = "插件没有安装";

// A count of the disk's answer as a number; false for a text that is no whole number.
bool CountValue(const std::string& text, long long& value) {
  int n = 0;
  // The text is trimmed and parsed as an int, then widened.
  if (!plat::ParseIniInteger(TrimText(text), n)) return false;
  value = n;
  return true;
}

}  // namespace

std::string InvoiceTypeName(const std::string& type) {
  if (type == "004") return "增值税专票";
  if (type == "007") return "增值税普票";
  if (type == "026") return "增值税电子发票";
  return {};
}

void UploadTypeToTaxBureau(AppContext& ctx, const std::string& type) {
  const std::string name = InvoiceTypeName(type);
  const bool log = ctx.m_timelog;
  const std::string address = ctx.m_sj_ip.get();
  const std::string port = ctx.m_sj_port.get();
  const std::shared_ptr<CSKPMgr> mgr = ctx.SkpMgr();
  if (!mgr) {
    ShowErrorBox(name + "查询未上传张数失败：" + kNotInstalled);
    return;
  }

  std::string count, voided, message;
  int r = 0;
  {
    // The message is read while the unit is still held, right after the call it reports on.
    auto unit = mgr->Unit();
    r = mgr->QueryUnuploadedCount(type, count, voided, log);
    message = mgr->GetLastMsg();
  }
  if (r != 0) {
    ShowErrorBox(name + "查询未上传张数失败：" + message);
    return;
  }
  long long total = 0;
  // An empty count is skipped as nought: "3" and "" ask about 3 invoices, "3" and "1" about 4.
  for (const std::string* part : {&count, &voided}) {
    if (part->empty()) continue;
    long long n = 0;
    if (!CountValue(*part, n)) {
      ShowErrorBox(name + "查询未上传张数失败：未上传张数“" + *part + "”不是数字");
      return;
    }
    total += n;
  }
  if (total <= 0) {
    ShowErrorBox(name + "未上传张数为0 无需上传!");
    return;
  }
  if (!ShowQuestionBox(name + "未上传发票张数为" + std::to_string(total) + "张，是否立即上传？")) return;

  if (count != "0") {
    {
      auto unit = mgr->Unit();
      r = mgr->UploadInvoices(address, port, type, count, log);
      message = mgr->GetLastMsg();
    }
    // A failed upload of the normal invoices is shown, and the voided ones are still uploaded.
    if (r != 0) ShowErrorBox(name + "上传失败：" + message);
  }
  if (voided != "0") {
    {
      auto unit = mgr->Unit();
      r = mgr->UploadInvoices(address, port, type, voided, log);
      message = mgr->GetLastMsg();
    }
    if (r != 0) ShowErrorBox(name + "作废上传失败：" + message);
  }
}

int UploadSJ(AppContext& ctx, const std::string& ipText, const std::string& portText) {
  if (ipText.empty()) {
    ShowErrorBox("请输入税局地址！");
    return 1;
  }
  if (portText.empty()) {
    ShowErrorBox("请输入地址端口！");
    return 2;
  }
  // Returns 0 whatever each type's outcome.
  for (const char* type : kUploadTypes) UploadTypeToTaxBureau(ctx, type);
  return 0;
}

}  // namespace tdk
