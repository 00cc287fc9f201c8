/*
 * Builds the invoice documents as plain strings: values are looked up by tag search in the
 * request, the disk's answer and the incoming text, then joined into fixed element pieces without
 * escaping. Each GetData_DZFPUpLoad form builds the FPSC head from the answer (invoice code,
 * number, date, codes) and from the request (parties, totals, remark). It then parses the request
 * again for the invoice lines, which FpscLines renames group by group, and FpscDocument wraps head
 * and lines in the envelope. The FPKJ builders copy answer fields one tag at a time, and a request
 * that fails to parse gives a document without lines rather than an error.
 */
#include "InvoiceDocs.h"

#include <algorithm>
#include <utility>

#include "AppContext.h"
#include "Common.h"
#include "RunLog.h"
#include "DocText.h"
#include "Publicfunc.h"
#include "XmlEX.h"

namespace {

using doctext::Tag;
using doctext::Element;

using doctext::OwnText;

// The FPSC envelope around the head elements and the invoice lines (size "1" whatever their number).
std::string FpscDocument(const AppContext& ctx, const std::string& head, const std::string& lines,
                         const std::string& gmfDzyx, const std::string& gmfSjhm) {
  // The head goes whole into COMMON_FPSC_FPT and the lines into COMMON_FPSC_XMXXS, as given;
  // nothing here checks or escapes them.
  std::string body =
      "<REQUEST_COMMON_FPSC CLASS=\"REQUEST_COMMON_FPSC_LIST\" size=\"1\"><COMMON_FPSC CLASS=\"COMMON_FPSC\">"
      "<COMMON_FPSC_FPT class=\"COMMON_FPSC_FPT\">" +
      head + "</COMMON_FPSC_FPT><COMMON_FPSC_XMXXS class=\"COMMON_FPSC_XMXX\" size=\"1\">";
  body += lines;
  body += "</COMMON_FPSC_XMXXS><COMMON_FPSC_LXXX>";
  // The seller's contact fields are always empty; only the buyer's email and phone come from the
  // caller.
  body += Element("XSF_DZYX", "");
  body += Element("XSF_SJHM", "");
  body += Element("XSF_OPENID", "");
  body += Element("GMF_DZYX", gmfDzyx);
  body += Element("GMF_SJHM", gmfSjhm);
  body += Element("XSF_OPENID", "");
  body += "</COMMON_FPSC_LXXX></COMMON_FPSC></REQUEST_COMMON_FPSC>";
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"gbk\" ?><business id=\"FPSC\" comment=\"发票上传\">" + body + "</business>";
  WriteRunLog(ctx, "GetDataItem_DZFP_UpLoad3");
  return doc;
}

// One COMMON_FPSC_XMXX per element child of `list`, with the listed children that exist.
template <class Items>
std::string FpscLines(const pugi::xml_node& list, const Items& items) {
  std::string lines;
  for (pugi::xml_node group = list.first_child(); group; group = group.next_sibling()) {
    if (group.type() != pugi::node_element) continue;
    lines += "<COMMON_FPSC_XMXX>";
    // `upper` names the output element and `lower` the request child it is read from; for example
    // a group holding <spmc>Pen</spmc> gives <XMMC>Pen</XMMC>.
    for (const auto& [upper, lower] : items) {
      const pugi::xml_node item = group.child(lower);
      // A missing child leaves its element out of the line, while a present but empty child gives
      // an empty element.
      if (item) lines += Element(upper, OwnText(item));
    }
    lines += "</COMMON_FPSC_XMXX>";
  }
  return lines;
}

}  // namespace

std::string MakeFPKJResult(const std::string& nsrsbh, const std::string& nsrmc, const std::string& serial,
                           const std::string& answer, const std::string& pdfUrl, const std::string& spUrl) {
  // An empty `serial` falls back to the answer's fpqqlsh, so the result carries a serial whenever
  // either source has one.
  std::string fpqqlsh = serial.empty() ? Tag(answer, "fpqqlsh") : serial;
  // A refused serial may hold bytes no XML text can carry (a zero byte): the cloud is told of it in
  // its visible form.
  if (std::any_of(fpqqlsh.begin(), fpqqlsh.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r'; }))
    fpqqlsh = VisibleText(fpqqlsh);
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body><output>";
  doc += Element("fpqqlsh", fpqqlsh);
  doc += Element("nsrsbh", nsrsbh);
  doc += Element("nsrmc", nsrmc);
  // Each invoice field is the answer's value of the same lower-case name, one tag search per
  // field.
  for (const char* name : {"fplxdm", "fpdm", "fphm", "kprq", "hjje", "skm", "jym"}) doc += Element(name, Tag(answer, name));
  // ewm is never filled, and the two addresses are written exactly as the caller passes them,
  // empty ones included.
  doc += Element("ewm", "");
  doc += Element("pdf_url", pdfUrl);
  doc += Element("sp_url", spUrl);
  doc += Element("returncode", Tag(answer, "returncode"));
  doc += Element("returnmsg", Tag(answer, "returnmsg"));
  return doc + "</output></body></business>";
}

std::string MakeFPKJResult(const AppContext& ctx, const std::string& serial, const std::string& answer,
                           const std::string& pdfUrl, const std::string& spUrl) {
  // Takes the taxpayer number and name from the context and otherwise builds the same document as
  // the full form.
  return MakeFPKJResult(ctx.m_nsrsbh.get(), ctx.m_nsrmc.get(), serial, answer, pdfUrl, spUrl);
}

std::string MakeFPKJShortResult(const std::string& answer, const std::string& fplxdm,
                                const std::string& returncode, const std::string& returnmsg) {
  // A non-empty argument wins over the answer: for example, a returncode of "" takes the answer's
  // returncode, while "-1" is written as "-1".
  auto pick = [&](const std::string& given, const char* name) { return given.empty() ? Tag(answer, name) : given; };
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body><output>";
  doc += Element("fplxdm", pick(fplxdm, "fplxdm"));
  // These six fields always come from the answer and cannot be overridden.
  for (const char* name : {"fpdm", "fphm", "kprq", "hjje", "skm", "jym"}) doc += Element(name, Tag(answer, name));
  doc += Element("returncode", pick(returncode, "returncode"));
  doc += Element("returnmsg", pick(returnmsg, "returnmsg"));
  return doc + "</output></body></business>";
}

std::string GetDataItem_DZFP_UpLoad(const AppContext& ctx, const std::string& request) {
  WriteRunLog(ctx, "GetDataItem_DZFP_UpLoad start");
  XmlEX xml(request);
  WriteRunLog(ctx, "GetDataItem_DZFP_UpLoad XmlEX 2");
  // A request that does not load gives no lines, and the caller still builds its document around
  // the empty text.
  if (!xml.GetErrorMsg().empty()) return {};

  // The line fields are renamed from the request's lower-case names, several of them to different
  // words (spmc to XMMC, spsl to XMSL, dj to XMDJ, je to XMJE).
  static const std::pair<const char*, const char*> kItems[] = {
      {"SPBM", "spbm"},       {"ZXBM", "zxbm"}, {"YHZCBS", "yhzcbs"}, {"LSLBS", "lslbs"}, {"ZZSTSGL", "zzstsgl"},
      {"FPHXZ", "fphxz"},     {"XMMC", "spmc"}, {"GGXH", "ggxh"},     {"DW", "dw"},       {"XMSL", "spsl"},
      {"XMDJ", "dj"},         {"XMJE", "je"},   {"SL", "sl"},         {"SE", "se"},
  };
  // If any element of this path is absent, pugixml returns a null node whose first_child is also
  // null, so the loop in FpscLines runs zero times and the lines are "".
  const std::string lines =
      FpscLines(xml.Document().child("business").child("body").child("input").child("fyxm"), kItems);
  WriteRunLog(ctx, "GetDataItem_DZFP_UpLoad end");
  return lines;
}

std::string GetData_DZFPUpLoad(const AppContext& ctx, const std::string& request, const std::string& answer,
                               const std::string& incoming) {
  WriteRunLog(ctx, "GetData_DZFPUpLoad_01");
  const std::string kplx = Tag(request, "kplx");
  const std::string yfpdm = Tag(request, "yfpdm");
  const std::string yfphm = Tag(request, "yfphm");
  // The note is only made for KPLX "1": with yfpdm 1100 and yfphm 0042 it reads
  // "原发票代码：1100原发票号码：0042", and it is put in front of the request's bz.
  const std::string redNote = kplx == "1" ? "原发票代码：" + yfpdm + "原发票号码：" + yfphm : std::string();

  std::string head;
  head += Element("FP_DM", Tag(answer, "fpdm"));
  head += Element("FP_HM", Tag(answer, "fphm"));
  head += Element("KPLX", kplx);
  head += Element("BMB_BBH", "");
  head += Element("ZSFS", "");
  // The machine number comes from the context, not from the request.
  head += Element("JQBH", ctx.m_keyno.get());
  head += Element("KPRQ", Tag(answer, "kprq"));
  head += Element("FP_MW", Tag(answer, "skm"));
  head += Element("EWM", "");
  head += Element("JYM", Tag(answer, "jym"));
  head += Element("XSF_NSRSBH", Tag(request, "xhdwsbh"));
  // Only the two party names are wrapped in CDATA sections, so a < or & in a name is read as text
  // rather than markup.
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
  // The ordering-channel identifiers are read from `incoming`, not from the request.
  for (const char* channel : {"WX_OPENID", "WX_ORDER_ID", "WX_APP_ID", "ZFB_UID", "QJ_ORDER_ID"})
    head += Element(channel, Tag(incoming, channel));

  WriteRunLog(ctx, "GetDataItem_DZFP_UpLoad");
  return FpscDocument(ctx, head, GetDataItem_DZFP_UpLoad(ctx, request), Tag(request, "gmf_dzyx"),
                      Tag(request, "gmf_sjh"));
}

namespace quellon {

std::string GetDataItem_DZFP_UpLoad(const AppContext& app, const std::string& request) {
  WriteRunLog(app, "GetDataItem_DZFP_UpLoad start");
  // The GBK declaration is put in front of the request before it is parsed, and the lines are
  // taken from REQUEST_COMMON_FPKJ/COMMON_FPKJ_XMXXS with unchanged names.
  XmlEX xml("<?xml version=\"1.0\" encoding=\"GBK\" ?>" + request);
  WriteRunLog(app, "GetDataItem_DZFP_UpLoad XmlEX 2");
  if (!xml.GetErrorMsg().empty()) return {};
  static const std::pair<const char*, const char*> kItems[] = {
      {"SPBM", "SPBM"}, {"ZXBM", "ZXBM"}, {"YHZCBS", "YHZCBS"}, {"LSLBS", "LSLBS"}, {"ZZSTSGL", "ZZSTSGL"},
      {"FPHXZ", "FPHXZ"}, {"XMMC", "XMMC"}, {"GGXH", "GGXH"}, {"DW", "DW"}, {"XMSL", "XMSL"},
      {"XMDJ", "XMDJ"}, {"XMJE", "XMJE"}, {"SL", "SL"}, {"SE", "SE"},
  };
  const std::string lines =
      FpscLines(xml.Document().child("REQUEST_COMMON_FPKJ").child("COMMON_FPKJ_XMXXS"), kItems);
  WriteRunLog(app, "GetDataItem_DZFP_UpLoad end");
  return lines;
}

std::string GetData_DZFPUpLoad(const AppContext& app, const std::string& request, const std::string& answer,
                               const std::string& incoming, const std::string& extra) {
  WriteRunLog(app, "GetData_DZFPUpLoad_01");
  const std::string kplx = Tag(request, "KPLX");
  const std::string yfpdm = Tag(request, "YFP_DM");
  const std::string yfphm = Tag(request, "YFP_HM");
  // The note needs both conditions: KPLX "1" on its own, with any other extra, leaves BZ as the
  // request gives it.
  const std::string redNote =
      (kplx == "1" && extra == "3") ? "对应正数发票代码:" + yfpdm + "号码:" + yfphm : std::string();

  std::string head;
  head += Element("FPQQLSH", Tag(incoming, "FPQQLSH"));
  // Any extra other than "3" passes through unchanged, so a paper invoice's "1" stays "1" and an
  // empty extra gives an empty ISSCPDF.
  head += Element("ISSCPDF", extra == "3" ? std::string("1") : extra);
  // FPLXDM "026" gives FPLX "1"; any other value, empty included, gives "2".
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
  // The service form copies the party fields under the same upper-case names and adds no CDATA
  // around the names.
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

  WriteRunLog(app, "GetDataItem_DZFP_UpLoad");
  // The buyer's email and phone are read from GMF_DZYX and GMF_SJH of the request.
  return FpscDocument(app, head, quellon::GetDataItem_DZFP_UpLoad(app, request), Tag(request, "GMF_DZYX"),
                      Tag(request, "GMF_SJH"));
}

}  // namespace quellon
