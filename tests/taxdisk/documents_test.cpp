// The invoice request reader and the documents: golden texts byte for byte, and the reader's and
// builders' edge cases.
#include <string>
#include <vector>

#include "BrMakeDZFPSKP.h"
#include "Gbk.h"
#include "InvoiceDocs.h"
#include "TdkTestSupport.h"

namespace tdk_test {
namespace {

using DocumentsTest = TaxdiskTest;

// A request with the given header elements and item lines (raw XML pieces).
std::string Request(const std::string& header, const std::string& items = "<COMMON_FPKJ_XMXXS></COMMON_FPKJ_XMXXS>") {
  // Every request gets the fixed serial S1 ahead of the header pieces, so cases that need an empty
  // or absent serial write their XML out in full instead.
  return "<REQUEST_COMMON_FPKJ><FPQQLSH>S1</FPQQLSH>" + header + items + "</REQUEST_COMMON_FPKJ>";
}

// Returns the text between the first `from` and the first `to` after it. For example, "<a>x</a>"
// with "<a>" and "</a>" gives a=0, b=4 and substr(3, 1) = "x".
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  // A missing marker gives a visible "<missing …>" text rather than "", so a lookup that fails
  // cannot pass for an expected empty value.
  if (a == std::string::npos) return "<missing " + from + ">";
  const size_t b = text.find(to, a + from.size());
  if (b == std::string::npos) return "<missing " + to + ">";
  return text.substr(a + from.size(), b - a - from.size());
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Each search restarts one past the previous hit, so overlapping matches count: Count("aaa",
  // "aa") is 2.
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

TEST_F(DocumentsTest, GoldenDiskIssueRequestFromTheFixtureRequest) {
  BrMakeDZFPSKP maker(ctx_);
  // The output starts as a non-empty text so the equality shows the reader replaced it rather than
  // appending to it.
  std::string disk = "untouched";
  ASSERT_EQ(maker.ReadDZFPFromXml(FixtureRequest(), disk), 0) << maker.GetErrorMsg();
  EXPECT_EQ(disk, Data("golden_fpkj_request.txt"));
  // A successful read leaves the error message empty.
  EXPECT_EQ(maker.GetErrorMsg(), "");
}

TEST_F(DocumentsTest, GoldenResultDocuments) {
  // All three documents come from the same disk answer. The upload document also takes the golden
  // disk request as its disk-side request.
  const std::string answer = Data("fpkj_answer.xml");
  EXPECT_EQ(MakeFPKJResult(ctx_, "TV20240315000001", answer, "http://127.0.0.1/pdf/1.pdf", "http://127.0.0.1/sp/1.png"),
            Data("golden_fpkj_result.txt"));
  EXPECT_EQ(MakeFPKJShortResult(answer, "026", "0", "开具成功"), Data("golden_fpkj_short.txt"));
  EXPECT_EQ(GetData_DZFPUpLoad(ctx_, Data("golden_fpkj_request.txt"), answer, FixtureRequest()),
            Data("golden_fpsc_upload.txt"));
}

TEST_F(DocumentsTest, ReaderEdgeCases) {
  // Three item lines: only A sets GGXH and YHZCBS, so B and C show the defaults.
  const std::string twoLines =
      "<COMMON_FPKJ_XMXXS><A><XMMC>甲</XMMC><GGXH>G1</GGXH><YHZCBS>1</YHZCBS></A><B><XMMC>乙</XMMC></B>"
      "<C><XMMC>丙</XMMC></C></COMMON_FPKJ_XMXXS>";
  // result is the expected return value and error the expected message; contains lists fragments
  // that must each appear in a successful output.
  struct Case {
    std::string name, request;
    int result;
    std::string error;
    std::vector<std::string> contains;
  };
  // Among the cases, an absent or empty FPLXDM comes out as 026 and an absent YHZCBS as 0. A
  // request with its own XML declaration is expected to fail as unparsable.
  const std::vector<Case> cases = {
      {"type absent", Request(""), 0, "", {"</keypwd><fplxdm>026</fplxdm><tspz>00</tspz><kplx>"}},
      {"type empty", Request("<FPLXDM></FPLXDM>"), 0, "", {"<fplxdm>026</fplxdm>"}},
      {"type 004", Request("<FPLXDM>004</FPLXDM>"), 0, "", {"<fplxdm>004</fplxdm>"}},
      {"empty item list", Request(""), 0, "", {"<fyxm count=\"0\"></fyxm>"}},
      {"lines numbered in order, name twice, defaults", Request("", twoLines), 0, "",
       {"<fyxm count=\"3\"><group xh=\"1\"><fphxz></fphxz><spmc>甲</spmc><spsm>甲</spsm><ggxh>G1</ggxh>",
        "<yhzcbs>1</yhzcbs>", "<group xh=\"2\"><fphxz></fphxz><spmc>乙</spmc><spsm>乙</spsm><ggxh></ggxh>",
        "<zxbm></zxbm><yhzcbs>0</yhzcbs><lslbs></lslbs>", "<group xh=\"3\">"}},
      {"decoded entities are inserted unescaped", Request("<BZ>A &amp; B &lt;C&gt;</BZ><GMF_MC>x&amp;y</GMF_MC>"), 0, "",
       {"<bz>A & B <C></bz>", "<ghdwmc>x&y</ghdwmc>"}},
      {"red invoice", Request("<KPLX>1</KPLX><YFP_DM>050003521100</YFP_DM><YFP_HM>00000009</YFP_HM>"), 0, "",
       {"<kplx>1</kplx><tspz>00</tspz>", "<yfpdm>050003521100</yfpdm><yfphm>00000009</yfphm><qmcs></qmcs>"}},
      {"own declaration", "<?xml version=\"1.0\" encoding=\"gbk\"?>" + Request(""), -1, "xml数据格式解析错误！", {}},
      {"not XML", "<REQUEST_COMMON_FPKJ><FPQQLSH>", -1, "xml数据格式解析错误！", {}},
      {"other document", "<OTHER><FPQQLSH>S1</FPQQLSH></OTHER>", -1, "xml数据格式内容错误！", {}},
      {"serial empty",
       "<REQUEST_COMMON_FPKJ><FPQQLSH></FPQQLSH><COMMON_FPKJ_XMXXS></COMMON_FPKJ_XMXXS></REQUEST_COMMON_FPKJ>", -1,
       "FPQQLSH不能为空！", {}},
      {"serial absent", "<REQUEST_COMMON_FPKJ><COMMON_FPKJ_XMXXS/></REQUEST_COMMON_FPKJ>", -1, "FPQQLSH不能为空！", {}},
      {"item list absent", "<REQUEST_COMMON_FPKJ><FPQQLSH>S1</FPQQLSH></REQUEST_COMMON_FPKJ>", -1, "", {}},
      {"header element holding elements", Request("<BZ><X>1</X></BZ>"), -1, "", {}},
      {"character without a GBK form", Request("<BZ>😀</BZ>"), -1, "xml数据含有不能转换为GBK的字符！", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrMakeDZFPSKP maker(ctx_);
    // Presetting the output lets failing cases prove it was left untouched.
    std::string out = "before";
    EXPECT_EQ(maker.ReadDZFPFromXml(c.request, out), c.result);
    EXPECT_EQ(maker.GetErrorMsg(), c.error);
    // Failing cases check only the unchanged output; the fragment checks below apply to successful
    // reads alone.
    if (c.result != 0) {
      EXPECT_EQ(out, "before");
      continue;
    }
    for (const auto& part : c.contains) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    // Every successful output holds exactly two "<tspz>00</tspz>" elements and is a single line
    // with no newline.
    EXPECT_EQ(Count(out, "<tspz>00</tspz>"), 2u);
    EXPECT_EQ(out.find('\n'), std::string::npos);
  }
}

TEST_F(DocumentsTest, ReaderTakesTheDiskValuesAtTheMomentOfTheCall) {
  // The disk values are set on the context before the maker is built. An empty password comes out
  // as an empty skpkl element, not as a missing one.
  ctx_.m_keyno = "K2";
  ctx_.m_skp_kl = "";
  ctx_.m_skp_keypwd = "C2";
  BrMakeDZFPSKP maker(ctx_);
  std::string out;
  ASSERT_EQ(maker.ReadDZFPFromXml(Request(""), out), 0);
  EXPECT_NE(out.find("<input><skpbh>K2</skpbh><skpkl></skpkl><keypwd>C2</keypwd><fplxdm>"), std::string::npos);
}

TEST(DocumentsStatic, ChildValuesAndAttributes) {
  pugi::xml_document doc;
  // The first <a> mixes plain text with a CDATA section; the second <a> is never reached by the
  // lookups.
  ASSERT_TRUE(doc.load_string("<r><a k=\"v\">t1<![CDATA[&x]]></a><a>t2</a><n><m/></n></r>"));
  const pugi::xml_node r = doc.child("r");
  // The value joins the text and CDATA pieces of the first matching child only, giving "t1&x"; the
  // second <a> ("t2") is ignored.
  EXPECT_EQ(BrMakeDZFPSKP::GetChildValue(r, "a"), "t1&x");
  EXPECT_EQ(BrMakeDZFPSKP::GetChildValue(r, "a", "k"), "v");
  EXPECT_EQ(BrMakeDZFPSKP::GetChildValue(r, "a", "none"), "");
  // A missing child or a missing attribute both give an empty string.
  EXPECT_EQ(BrMakeDZFPSKP::GetChildValue(r, "missing"), "");
  // A child that holds elements throws instead of returning a value.
  EXPECT_THROW(BrMakeDZFPSKP::GetChildValue(r, "n"), std::exception);
}

TEST_F(DocumentsTest, ResultDocumentEdgeCases) {
  // The answer carries only a code and a message. The seller's tax number and name still come from
  // ctx_, and every other field is an empty element.
  const std::string empty =
      MakeFPKJResult(ctx_, "A1", "<returncode>-2</returncode><returnmsg>接受到的开票文件为空</returnmsg>", "", "");
  EXPECT_EQ(empty,
            "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body><output>"
            "<fpqqlsh>A1</fpqqlsh><nsrsbh>91330100MA2KTEST01</nsrsbh><nsrmc>演示商贸有限公司</nsrmc><fplxdm></fplxdm>"
            "<fpdm></fpdm><fphm></fphm><kprq></kprq><hjje></hjje><skm></skm><jym></jym><ewm></ewm><pdf_url></pdf_url>"
            "<sp_url></sp_url><returncode>-2</returncode><returnmsg>接受到的开票文件为空</returnmsg></output></body>"
            "</business>");
  // Without a serial the answer's own fpqqlsh is used.
  EXPECT_EQ(Between(MakeFPKJResult(ctx_, "", "<fpqqlsh>F9</fpqqlsh>", "", ""), "<fpqqlsh>", "</fpqqlsh>"), "F9");
  // Overrides of the short form only where given.
  const std::string shortDoc = MakeFPKJShortResult("<fplxdm>004</fplxdm><returncode>7</returncode><returnmsg>m</returnmsg>", "", "", "");
  // With empty overrides, the short form keeps the answer's own type, code and message.
  EXPECT_EQ(Between(shortDoc, "<fplxdm>", "</fplxdm>"), "004");
  EXPECT_EQ(Between(shortDoc, "<returncode>", "</returncode>"), "7");
  EXPECT_EQ(Between(shortDoc, "<returnmsg>", "</returnmsg>"), "m");
}

TEST_F(DocumentsTest, UploadDocumentEdgeCases) {
  const std::string answer = Data("fpkj_answer.xml");
  // The count attribute is always 9, so the expected line lists follow the groups actually
  // present, not the count.
  auto request = [](const std::string& head, const std::string& groups) {
    return "<?xml version=\"1.0\" encoding=\"gbk\" ?><business comment=\"发票开具\" id=\"FPKJ\"><body "
           "yylxdm=\"1\"><input>" + head + "<fyxm count=\"9\">" + groups + "</fyxm><bz>备注</bz></input></body></business>";
  };
  struct Case {
    std::string name, request;
    std::string bz;
    std::string lines;
  };
  // Only kplx 1 prefixes the note with the original code and number; kplx 0 leaves the note as it
  // is.
  const std::vector<Case> cases = {
      {"red invoice note", request("<kplx>1</kplx><yfpdm>C1</yfpdm><yfphm>N1</yfphm>", ""), "原发票代码：C1原发票号码：N1备注", ""},
      {"blue invoice", request("<kplx>0</kplx><yfpdm>C1</yfpdm><yfphm>N1</yfphm>", ""), "备注", ""},
      {"only the group's own children, in the fixed order",
       request("", "<group xh=\"1\"><se>1</se><lslbs>1</lslbs><spmc>甲</spmc></group><group xh=\"2\"></group>"
                   "<group xh=\"3\"><zxbm>Z</zxbm><spbm>B</spbm></group>"),
       "备注",
       "<COMMON_FPSC_XMXX><LSLBS>1</LSLBS><XMMC>甲</XMMC><SE>1</SE></COMMON_FPSC_XMXX><COMMON_FPSC_XMXX>"
       "</COMMON_FPSC_XMXX><COMMON_FPSC_XMXX><SPBM>B</SPBM><ZXBM>Z</ZXBM></COMMON_FPSC_XMXX>"},
      {"request that is no XML keeps the empty line list", "<business><bz>备注</bz><fyxm><group>", "备注", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The original request is passed empty in every case.
    const std::string doc = GetData_DZFPUpLoad(ctx_, c.request, answer, "");
    EXPECT_EQ(Between(doc, "<BZ>", "</BZ>"), c.bz);
    // The line list is read from an opening element that has size="1" in every case.
    EXPECT_EQ(Between(doc, "<COMMON_FPSC_XMXXS class=\"COMMON_FPSC_XMXX\" size=\"1\">", "</COMMON_FPSC_XMXXS>"), c.lines);
    // Each document holds two empty XSF_OPENID elements and an empty WX_OPENID, and the header
    // closes right after QJ_ORDER_ID.
    EXPECT_EQ(Count(doc, "<XSF_OPENID></XSF_OPENID>"), 2u);
    EXPECT_EQ(Between(doc, "<WX_OPENID>", "</WX_OPENID>"), "");
    EXPECT_NE(doc.find("</QJ_ORDER_ID></COMMON_FPSC_FPT>"), std::string::npos);
  }
}

}  // namespace
}  // namespace tdk_test
