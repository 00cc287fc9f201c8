/*
 * Turns one disk result file (.sk) into the uploads it calls for, and turns any refused upload or
 * push into a job file that the folder workers retry. UploadSkFile claims and loads the file, then
 * takes one of three branches by result code and invoice type. It builds the FPSC document with
 * GetData_DZFPUpLoad, whose invoice lines come from GetDataItem_DZFP_UpLoad, and hands it to the
 * injected upload. It then pushes an FPKJ result document through BrInvoice. Each refusal goes to
 * SaveSuccessFile, whose kind picks both folder and content, and the result file is removed only
 * when every job file was written.
 */
#include "ServiceSkUpload.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "AppContext.h"
#include "BrInvoice.h"
#include "Common.h"
#include "InvoiceDocs.h"
#include "JobFiles.h"
#include "LogFile.h"
#include "RunLog.h"
#include "SKUploadThread.h"
#include "DocText.h"
#include "XmlEX.h"

namespace fs = std::filesystem;

namespace quellon {
namespace {

using doctext::Tag;
using doctext::Element;

using doctext::OwnText;

// A push as the service makes it: logged, and a raise is told apart from a refusal.
enum class PushResult { Ok, Failed, Raised };

// The document goes as text with an empty path. A return of 0 is Ok, any other value is Failed,
// and any exception is Raised, which the paper and failure branches turn into -99.
PushResult Push(BrInvoice& invoice, const std::string& document) {
  try {
    return invoice.PushInvoiceData("", document, true) == 0 ? PushResult::Ok : PushResult::Failed;
  } catch (...) {
    return PushResult::Raised;
  }
}

}  // namespace

std::string GetDataItem_DZFP_UpLoad(const AppContext& app, const std::string& request) {
  WriteRunLog(app, "GetDataItem_DZFP_UpLoad start");
  // The request gets the GBK declaration before it is parsed. Any parse error message gives "", so
  // the FPSC document then carries no invoice lines.
  XmlEX xml("<?xml version=\"1.0\" encoding=\"GBK\" ?>" + request);
  WriteRunLog(app, "GetDataItem_DZFP_UpLoad XmlEX 2");
  if (!xml.GetErrorMsg().empty()) return {};

  // The output follows this table's order, not the request's. A field missing from a request group
  // is left out rather than written empty.
  static const char* const kItems[] = {"SPBM", "ZXBM", "YHZCBS", "LSLBS", "ZZSTSGL", "FPHXZ", "XMMC",
                                       "GGXH", "DW",   "XMSL",   "XMDJ",  "XMJE",    "SL",    "SE"};
  std::string lines;
  const pugi::xml_node list = xml.Document().child("REQUEST_COMMON_FPKJ").child("COMMON_FPKJ_XMXXS");
  // Each element child of COMMON_FPKJ_XMXXS becomes one COMMON_FPSC_XMXX, and text or comment
  // nodes are skipped. A missing list gives no iterations and an empty result.
  for (pugi::xml_node group = list.first_child(); group; group = group.next_sibling()) {
    if (group.type() != pugi::node_element) continue;
    lines += "<COMMON_FPSC_XMXX>";
    for (const char* name : kItems) {
      const pugi::xml_node item = group.child(name);
      if (item) lines += Element(name, OwnText(item));
    }
    lines += "</COMMON_FPSC_XMXX>";
  }
  WriteRunLog(app, "GetDataItem_DZFP_UpLoad end");
  return lines;
}

std::string GetData_DZFPUpLoad(const AppContext& app, const std::string& request, const std::string& answer,
                               const std::string& incoming, const std::string& extra) {
  WriteRunLog(app, "GetData_DZFPUpLoad_01");
  const std::string kplx = Tag(request, "KPLX");
  const std::string yfpdm = Tag(request, "YFP_DM");
  const std::string yfphm = Tag(request, "YFP_HM");
  // Only a red invoice (KPLX "1") built with extra "3" gets this note naming the original invoice.
  // It is put in front of the request's own BZ further down.
  const std::string redNote =
      (kplx == "1" && extra == "3") ? "对应正数发票代码:" + yfpdm + "号码:" + yfphm : std::string();

  std::string head;
  head += Element("FPQQLSH", Tag(incoming, "FPQQLSH"));
  // Extra "3" is sent as "1". Any other extra passes through unchanged, for example the "1" of
  // paper invoices.
  head += Element("ISSCPDF", extra == "3" ? std::string("1") : extra);
  // Type code 026 in `incoming` gives "1". Any other or missing code gives "2".
  head += Element("FPLX", Tag(incoming, "FPLXDM") == "026" ? "1" : "2");
  head += Element("FP_DM", Tag(answer, "fpdm"));
  head += Element("FP_HM", Tag(answer, "fphm"));
  head += Element("KPLX", kplx);
  head += Element("BMB_BBH", "");
  head += Element("ZSFS", "");
  head += Element("JQBH", app.m_keyno.get());
  head += Element("KPRQ", Tag(answer, "kprq"));
  head += Element("FP_MW", Tag(answer, "skm"));
  head += Element("EWM", "");
  head += Element("JYM", Tag(answer, "jym"));
  for (const char* name : {"XSF_NSRSBH", "XSF_MC", "XSF_DZDH", "XSF_YHZH", "GMF_NSRSBH", "GMF_MC", "GMF_DZDH",
                           "GMF_YHZH"})
    head += Element(name, Tag(request, name));
  head += Element("FPT_ZH", "");
  for (const char* name : {"KPR", "SKR", "FHR"}) head += Element(name, Tag(request, name));
  head += Element("YFP_DM", yfpdm);
  head += Element("YFP_HM", yfphm);
  for (const char* name : {"HJJE", "JSHJ", "HJSE", "KCE"}) head += Element(name, Tag(request, name));
  head += Element("BZ", redNote + Tag(request, "BZ"));
  for (const char* empty : {"SWQM", "BSWJ_LX", "BSWJ_CD", "BSWJ_XX"}) head += Element(empty, "");
  for (const char* channel : {"WX_OPENID", "WX_ORDER_ID", "WX_APP_ID", "ZFB_UID", "QJ_ORDER_ID"})
    head += Element(channel, Tag(incoming, channel));

  std::string body =
      "<REQUEST_COMMON_FPSC CLASS=\"REQUEST_COMMON_FPSC_LIST\" size=\"1\"><COMMON_FPSC CLASS=\"COMMON_FPSC\">"
      "<COMMON_FPSC_FPT class=\"COMMON_FPSC_FPT\">" +
      head + "</COMMON_FPSC_FPT><COMMON_FPSC_XMXXS class=\"COMMON_FPSC_XMXX\" size=\"1\">";
  WriteRunLog(app, "GetDataItem_DZFP_UpLoad");
  // The invoice lines are parsed from the request on their own. When that fails, the XMXXS element
  // stays empty and the rest of the document is still built.
  const std::string lines = quellon::GetDataItem_DZFP_UpLoad(app, request);
  if (!lines.empty()) body += lines;
  body += "</COMMON_FPSC_XMXXS><COMMON_FPSC_LXXX>";
  body += Element("XSF_DZYX", "");
  body += Element("XSF_SJHM", "");
  body += Element("XSF_OPENID", "");
  body += Element("GMF_DZYX", Tag(request, "GMF_DZYX"));
  // The buyer's phone number is read from the request's GMF_SJH tag.
  body += Element("GMF_SJHM", Tag(request, "GMF_SJH"));
  body += Element("XSF_OPENID", "");
  body += "</COMMON_FPSC_LXXX></COMMON_FPSC></REQUEST_COMMON_FPSC>";

  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"gbk\" ?><business id=\"FPSC\" comment=\"发票上传\">" + body + "</business>";
  WriteRunLog(app, "GetDataItem_DZFP_UpLoad3");
  return doc;
}

int SaveSuccessFile(const AppContext& app, const std::string& request, const std::string& data,
                    const std::string& serial, int kind, const std::string& extra) {
  // An exception from building or writing becomes -1, the same as an unknown kind or a failed
  // write. The caller then counts the job file as not written.
  try {
    std::string content;
    std::string folder;
    switch (kind) {
      case 1:
      case 2:
        content = quellon::GetData_DZFPUpLoad(app, request, data, request, extra);
        folder = app.m_dzfpUploadPath;
        break;
      case 3:
        content = data;
        folder = app.m_uploadCloudPath;
        break;
      case 4:
        content = data;
        folder = app.m_genCloudPath;
        break;
      case 5:
        content = request;
        folder = app.m_yunFilePath;
        break;
      default:
        return -1;
    }
    const std::string name = serial + ".txt";
    // The folder and name are joined without a separator, so each configured folder must end with
    // one. This path is used only in the log.
    const std::string path = folder + name;
    if (WriteFileAtomic(folder, name, content, true, false) != 0) {
      WriteLog("创建文件失败,hd:-1," + path, "", "保存：");
      return -1;
    }
    WriteLog("创建文件成功！hd:" + path, "", "保存：");
    return 0;
  } catch (...) {
    return -1;
  }
}

int UploadSkFile(AppContext& app, const std::string& path, const DzfpUploadFn& dzfpUpload) {
  // A claim held elsewhere returns 0 and leaves the file. A claim that cannot be made, or a file
  // that does not load, gives -1 and the file stays.
  SkFileClaim claim(path);
  if (claim.Busy()) return 0;
  if (!claim.Held()) return -1;

  SkResultFile sk;
  if (!sk.Load(path)) return -1;

  // A missing upload function, or any exception from it, counts as a refused upload (-1), so the
  // document goes to a job file.
  auto upload = [&](const std::string& text) {
    try {
      return dzfpUpload ? dzfpUpload("", text) : -1;
    } catch (...) {
      return -1;
    }
  };

  BrInvoice invoice(app);
  bool done = false;
  // This starts true and turns false on the first failed SaveSuccessFile. It alone decides at the
  // end whether the result file may be deleted.
  bool jobsWritten = true;
  auto saveJob = [&](const std::string& request, const std::string& data, int kind, const std::string& extra) {
    if (quellon::SaveSuccessFile(app, request, data, sk.serial, kind, extra) != 0) jobsWritten = false;
  };

  if (sk.nRet == "0" && sk.type == "026") {
    WriteRunLog(app, "start GetData_DZFPUpLoad");
    std::string fpsc;
    try {
      // The incoming request serves both as request and as incoming text. If building throws, an
      // empty document is handed to the upload.
      fpsc = quellon::GetData_DZFPUpLoad(app, sk.inc, sk.answer, sk.inc, sk.skptype);
    } catch (...) {
      WriteRunLog(app, "catch GetData_DZFPUpLoad");
      fpsc.clear();
    }
    WriteRunLog(app, "end GetData_DZFPUpLoad");

    WriteRunLog(app, "start DZFPUpload");
    if (upload(fpsc) != 0) {
      WriteRunLog(app, "DZFPUpload error + start SaveSuccessFile");
      // Kind 2 rebuilds the same FPSC document from inc, answer and skptype into
      // dzfp_file/upload/.
      saveJob(sk.inc, sk.answer, 2, sk.skptype);
    } else {
      WriteRunLog(app, "DZFPUpload OK");
    }
    done = true;

    std::string pdfUrl;
    std::string spUrl;
    int r = -1;
    try {
      // r stays -1 when GenPdfUrl raises, so an exception is handled like a refusal.
      r = invoice.GenPdfUrl(sk.answer, pdfUrl, spUrl);
    } catch (...) {
      r = -1;
    }
    // The result document is built even without addresses. With r != 0 it goes to gen/ (kind 4),
    // where GenCloudThread asks for the addresses again. A refused or raising push saves it to
    // upload_cloud/ (kind 3) rather than returning -99.
    const std::string fpkj = MakeFPKJResult(app, sk.serial, sk.answer, pdfUrl, spUrl);
    if (r != 0) {
      saveJob(sk.inc, fpkj, 4, "");
    } else if (Push(invoice, fpkj) != PushResult::Ok) {
      saveJob(sk.inc, fpkj, 3, "");
    }
  } else if (sk.nRet == "0") {
    // Paper invoices (and an answer without a type).
    WriteRunLog(app, "start GetData_DZFPUpLoad(zzfp)");
    std::string fpsc;
    try {
      // The paper branch passes extra "1", so ISSCPDF is "1" and the red-invoice note never
      // appears.
      fpsc = quellon::GetData_DZFPUpLoad(app, sk.inc, sk.answer, sk.inc, "1");
    } catch (...) {
      WriteRunLog(app, "catch GetData_DZFPUpLoad(zzfp)");
      fpsc.clear();
    }
    WriteRunLog(app, "end GetData_DZFPUpLoad(zzfp)");

    WriteRunLog(app, "start DZFPUpload(zzfp)");
    if (upload(fpsc) != 0) {
      WriteRunLog(app, "DZFPUpload(zzfp) error + start SaveSuccessFile");
      saveJob(sk.inc, sk.answer, 1, "1");
    } else {
      WriteRunLog(app, "DZFPUpload(zzfp) OK");
    }

    const std::string fpkj = MakeFPKJResult(app, sk.serial, sk.answer, "", "");
    const PushResult pushed = Push(invoice, fpkj);
    // Returning here skips the deletion step, so the result file stays for the next scan.
    if (pushed == PushResult::Raised) return -99;
    if (pushed == PushResult::Failed) {
      WriteRunLog(app, "开票失败 PushDzfpData 失败,开始保存到本地 st_cloud");
      // The retry pushes the document this push carried (the disk's bare answer has no serial
      // number and no taxpayer, so the cloud could not place it).
      saveJob(sk.inc, fpkj, 3, "");
    }
    done = true;
  } else {
    WriteRunLog(app, "开票失败");
    // When disk issuing failed there is no FPSC upload, only the push. A refused push stores the
    // disk's answer itself in upload_cloud/.
    const std::string fpkj = MakeFPKJResult(app, sk.serial, sk.answer, "", "");
    WriteRunLog(app, "开票失败 PushDzfpData");
    const PushResult pushed = Push(invoice, fpkj);
    if (pushed == PushResult::Raised) return -99;
    if (pushed == PushResult::Failed) {
      WriteRunLog(app, "开票失败 PushDzfpData 失败,开始保存到本地 st_cloud");
      saveJob(sk.ski, sk.answer, 3, "");
    }
    done = true;
  }

  // Every branch that reaches this point has set done. A failed removal is only logged, so a later
  // scan may handle the same file again.
  if (done) {
    if (jobsWritten) {
      WriteRunLog(app, "上传活动执行完毕 删除skfile(delfile)" + path);
      std::error_code ec;
      if (!fs::remove(path, ec)) WriteLog("结果文件删除失败:" + path);
    } else {
      WriteLog("重试文件未能保存，保留结果文件:" + path);
    }
  }
  // This is 0 also when an upload or push was refused or a job file was not written. Only the
  // claim, the load and a raised push give other codes.
  return 0;
}

}  // namespace quellon
