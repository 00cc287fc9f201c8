/*
 * Builds the XML texts, each declaring GBK, that answer an invoice-issuing request (FPKJ) and that
 * upload an issued invoice (FPSC). Their inputs are a request text, the answer text to it and, for
 * the upload, an incoming text. Most values are picked from these texts by tag search (Tag) and
 * written as elements (Element). Only the upload's item lines come from a parsed request, in
 * GetDataItem_DZFP_UpLoad, which GetData_DZFPUpLoad calls after building the invoice head. Nothing
 * here keeps state; ctx supplies the taxpayer number, name and key number and carries the run log.
 */
#include "InvoiceDocs.h"

#include <utility>

#include "AppContext.h"
#include "Common.h"
#include "IssueLog.h"
#include "DocText.h"
#include "XmlEX.h"

namespace {

using doctext::Tag;
using doctext::Element;

using doctext::OwnText;

}  // namespace

std::string MakeFPKJResult(const std::string& nsrsbh, const std::string& nsrmc, const std::string& serial,
                           const std::string& answer, const std::string& pdfUrl, const std::string& spUrl) {
  // A serial given by the caller wins; when it is empty, the answer's own fpqqlsh is echoed
  // instead.
  const std::string fpqqlsh = serial.empty() ? Tag(answer, "fpqqlsh") : serial;
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body><output>";
  doc += Element("fpqqlsh", fpqqlsh);
  doc += Element("nsrsbh", nsrsbh);
  doc += Element("nsrmc", nsrmc);
  // These seven are copied under the same names from the answer; ewm is always written empty.
  for (const char* name : {"fplxdm", "fpdm", "fphm", "kprq", "hjje", "skm", "jym"}) doc += Element(name, Tag(answer, name));
  doc += Element("ewm", "");
  doc += Element("pdf_url", pdfUrl);
  doc += Element("sp_url", spUrl);
  doc += Element("returncode", Tag(answer, "returncode"));
  doc += Element("returnmsg", Tag(answer, "returnmsg"));
  return doc + "</output></body></business>";
}

std::string MakeFPKJResult(const AppContext& ctx, const std::string& serial, const std::string& answer,
                           const std::string& pdfUrl, const std::string& spUrl) {
  // The same document, with the taxpayer number and name taken from the context.
  return MakeFPKJResult(ctx.m_nsrsbh.get(), ctx.m_nsrmc.get(), serial, answer, pdfUrl, spUrl);
}

std::string MakeFPKJShortResult(const std::string& answer, const std::string& fplxdm,
                                const std::string& returncode, const std::string& returnmsg) {
  // A non-empty argument overrides the answer's tag. For example, returncode "" with an answer
  // holding 0 writes 0, while returncode "9" writes 9 whatever the answer says.
  auto pick = [&](const std::string& given, const char* name) { return given.empty() ? Tag(answer, name) : given; };
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body><output>";
  doc += Element("fplxdm", pick(fplxdm, "fplxdm"));
  // Unlike the full result, this one writes no serial, taxpayer or URL elements.
  for (const char* name : {"fpdm", "fphm", "kprq", "hjje", "skm", "jym"}) doc += Element(name, Tag(answer, name));
  doc += Element("returncode", pick(returncode, "returncode"));
  doc += Element("returnmsg", pick(returnmsg, "returnmsg"));
  return doc + "</output></body></business>";
}

std::string GetDataItem_DZFP_UpLoad(const AppContext& ctx, const std::string& request) {
  IssueLog::RunLog(ctx, "GetDataItem_DZFP_UpLoad start");
  XmlEX xml(request);
  IssueLog::RunLog(ctx, "GetDataItem_DZFP_UpLoad XmlEX 2");
  // A request that does not parse yields no item lines, so the upload then carries an empty item
  // list.
  if (!xml.GetErrorMsg().empty()) return {};

  // Each pair maps an upper-case upload tag to a lower-case request tag. Most differ only in case,
  // but XMMC, XMSL, XMDJ and XMJE take spmc, spsl, dj and je. This order is the order of the
  // written elements.
  static const std::pair<const char*, const char*> kItems[] = {
      {"SPBM", "spbm"},       {"ZXBM", "zxbm"}, {"YHZCBS", "yhzcbs"}, {"LSLBS", "lslbs"}, {"ZZSTSGL", "zzstsgl"},
      {"FPHXZ", "fphxz"},     {"XMMC", "spmc"}, {"GGXH", "ggxh"},     {"DW", "dw"},       {"XMSL", "spsl"},
      {"XMDJ", "dj"},         {"XMJE", "je"},   {"SL", "sl"},         {"SE", "se"},
  };
  std::string lines;
  const pugi::xml_node fyxm = xml.Document().child("business").child("body").child("input").child("fyxm");
  // Every element child of fyxm, whatever its name, is one item line; other nodes are skipped. A
  // tag missing from a group is left out, so a group with only spmc and je gives a line of just
  // XMMC and XMJE.
  for (pugi::xml_node group = fyxm.first_child(); group; group = group.next_sibling()) {
    if (group.type() != pugi::node_element) continue;
    lines += "<COMMON_FPSC_XMXX>";
    for (const auto& [upper, lower] : kItems) {
      const pugi::xml_node item = group.child(lower);
      if (item) lines += Element(upper, OwnText(item));
    }
    lines += "</COMMON_FPSC_XMXX>";
  }
  IssueLog::RunLog(ctx, "GetDataItem_DZFP_UpLoad end");
  return lines;
}

std::string GetData_DZFPUpLoad(const AppContext& ctx, const std::string& request, const std::string& answer,
                               const std::string& incoming) {
  IssueLog::RunLog(ctx, "GetData_DZFPUpLoad_01");
  const std::string kplx = Tag(request, "kplx");
  const std::string yfpdm = Tag(request, "yfpdm");
  const std::string yfphm = Tag(request, "yfphm");
  // Only a red invoice (kplx "1") gets this note of the original code and number, and it goes
  // ahead of the request's bz. For example, yfpdm A and yfphm B give 原发票代码：A原发票号码：B followed by
  // bz.
  const std::string redNote = kplx == "1" ? "原发票代码：" + yfpdm + "原发票号码：" + yfphm : std::string();

  std::string head;
  // Code, number, date, skm (written as FP_MW) and check code come from the answer; the parties,
  // amounts and people come from the request.
  head += Element("FP_DM", Tag(answer, "fpdm"));
  head += Element("FP_HM", Tag(answer, "fphm"));
  head += Element("KPLX", kplx);
  head += Element("BMB_BBH", "");
  head += Element("ZSFS", "");
  head += Element("JQBH", ctx.m_keyno.get());
  head += Element("KPRQ", Tag(answer, "kprq"));
  head += Element("FP_MW", Tag(answer, "skm"));
  head += Element("EWM", "");
  head += Element("JYM", Tag(answer, "jym"));
  head += Element("XSF_NSRSBH", Tag(request, "xhdwsbh"));
  head += Element("XSF_MC", "<![CDATA[" + Tag(request, "xhdwmc") + "]]>");
  head += Element("XSF_DZDH", Tag(request, "xhdwdzdh"));
  head += Element("XSF_YHZH", Tag(request, "xhdwyhzh"));
  head += Element("GMF_NSRSBH", Tag(request, "ghdwsbh"));
  head += Element("GMF_MC", "<![CDATA[" + Tag(request, "ghdwmc") + "]]>");
  head += Element("GMF_DZDH", Tag(request, "ghdwdzdh"));
  head += Element("GMF_YHZH", Tag(request, "ghdwyhzh"));
  head += Element("FPT_ZH", "");
  head += Element("KPR", Tag(request, "kpr"));
  head += Element("SKR", Tag(request, "skr"));
  head += Element("FHR", Tag(request, "fhr"));
  head += Element("YFP_DM", yfpdm);
  head += Element("YFP_HM", yfphm);
  head += Element("HJJE", Tag(request, "hjje"));
  head += Element("JSHJ", Tag(request, "jshj"));
  head += Element("HJSE", Tag(request, "hjse"));
  head += Element("KCE", Tag(request, "kce"));
  head += Element("BZ", redNote + Tag(request, "bz"));
  for (const char* empty : {"SWQM", "BSWJ_LX", "BSWJ_CD", "BSWJ_XX"}) head += Element(empty, "");
  // Payment-channel identifiers are taken from the incoming text under the same tag names.
  for (const char* channel : {"WX_OPENID", "WX_ORDER_ID", "WX_APP_ID", "ZFB_UID", "QJ_ORDER_ID"})
    head += Element(channel, Tag(incoming, channel));

  std::string body =
      "<REQUEST_COMMON_FPSC CLASS=\"REQUEST_COMMON_FPSC_LIST\" size=\"1\"><COMMON_FPSC CLASS=\"COMMON_FPSC\">"
      "<COMMON_FPSC_FPT class=\"COMMON_FPSC_FPT\">" +
      head + "</COMMON_FPSC_FPT><COMMON_FPSC_XMXXS class=\"COMMON_FPSC_XMXX\" size=\"1\">";
  IssueLog::RunLog(ctx, "GetDataItem_DZFP_UpLoad");
  // The item lines read the request again as parsed XML, unlike the tag search used for the head.
  const std::string lines = GetDataItem_DZFP_UpLoad(ctx, request);
  if (!lines.empty()) body += lines;
  body += "</COMMON_FPSC_XMXXS><COMMON_FPSC_LXXX>";
  body += Element("XSF_DZYX", "");
  body += Element("XSF_SJHM", "");
  body += Element("XSF_OPENID", "");
  body += Element("GMF_DZYX", Tag(request, "gmf_dzyx"));
  body += Element("GMF_SJHM", Tag(request, "gmf_sjh"));
  body += Element("XSF_OPENID", "");
  body += "</COMMON_FPSC_LXXX></COMMON_FPSC></REQUEST_COMMON_FPSC>";

  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"gbk\" ?><business id=\"FPSC\" comment=\"发票上传\">" + body + "</business>";
  IssueLog::RunLog(ctx, "GetDataItem_DZFP_UpLoad3");
  return doc;
}
