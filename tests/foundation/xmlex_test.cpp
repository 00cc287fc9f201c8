#include <gtest/gtest.h>

#include "FndTestUtil.h"
#include "Gbk.h"
#include "XmlEX.h"

namespace {

TEST(XmlEX, WellFormedTextGivesPrologAndRoot) {
  XmlEX x("<?xml version=\"1.0\" encoding=\"gbk\" ?><RESPONSE><RESULT>0</RESULT><MSG>成功</MSG></RESPONSE>");
  EXPECT_EQ(x.GetErrorMsg(), "");
  ASSERT_TRUE(x.IsActive());
  std::vector<pugi::xml_node_type> kinds;
  for (const auto& n : x.Document().children()) kinds.push_back(n.type());
  EXPECT_EQ(kinds, (std::vector<pugi::xml_node_type>{pugi::node_declaration, pugi::node_element}));
  EXPECT_STREQ(x.DocumentElement().name(), "RESPONSE");
  EXPECT_STREQ(x.DocumentElement().child("MSG").text().get(), "成功");
}

TEST(XmlEX, ParseErrorsAreKeptWithTheLineNumber) {
  const struct {
    const char* name;
    std::string text;
    const char* line;
    const char* source;
  } cases[] = {
      {"missing closing tag", "<?xml version=\"1.0\"?>\n<a>\n<b>text</a>", "Line: 3", "<b>text</a>"},
      {"unclosed root", "<a>", "Line: 1", "<a>"},
      {"two roots", "<a/><b/>", "Line: 1", ""},
      {"no root", "<?xml version=\"1.0\"?>", "Line: 1", ""},
      {"declaration not first", "<a/><?xml version=\"1.0\"?>", "Line: 1", ""},
      {"long line cut at 40 characters", "\n\n" + std::string(60, ' ') + "<a><<", "Line: 3", ""},
  };
  for (const auto& c : cases) {
    XmlEX x(c.text);
    const std::string error = x.GetErrorMsg();
    ASSERT_FALSE(error.empty()) << c.name;
    EXPECT_NE(error.find(std::string("\r\n") + c.line + "\r\n"), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.source), std::string::npos) << c.name;
    EXPECT_TRUE(x.IsActive());
    EXPECT_TRUE(x.Document().first_child().empty()) << c.name;
  }
  XmlEX longLine("\n\n" + std::string(60, ' ') + "<a><<");
  const std::string error = longLine.GetErrorMsg();
  EXPECT_EQ(error.substr(error.rfind("\r\n") + 2), std::string(40, ' '));
}

TEST(XmlEX, EmptyTextAndZero) {
  XmlEX empty("");
  EXPECT_EQ(empty.GetErrorMsg(), "");
  EXPECT_TRUE(empty.IsActive());
  EXPECT_TRUE(empty.Document().first_child().empty());

  XmlEX zero("0");
  EXPECT_EQ(zero.GetErrorMsg(), "");
  EXPECT_FALSE(zero.IsActive());
  EXPECT_THROW(zero.Document(), EXmlInactive);

  XmlEX blank("   ");
  EXPECT_NE(blank.GetErrorMsg(), "");
}

TEST(XmlEX, GbkTextIsConvertedAtTheEdge) {
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"gbk\" ?><REQUEST_COMMON_FPKJ><XMMC>住宿费</XMMC>"
                           "<GMF_MC>某某酒店有限公司</GMF_MC></REQUEST_COMMON_FPKJ>";
  const std::string gbk = plat::Utf8ToGbk(utf8);
  ASSERT_FALSE(gbk.empty());
  ASSERT_FALSE(plat::IsValidUtf8(gbk));

  XmlEX fromBytes;
  ASSERT_TRUE(fromBytes.LoadFromBytes(gbk)) << fromBytes.GetErrorMsg();
  const std::string name = fromBytes.DocumentElement().child("GMF_MC").text().get();
  EXPECT_EQ(name, "某某酒店有限公司");
  EXPECT_EQ(plat::Utf8ToGbk(name), plat::Utf8ToGbk("某某酒店有限公司"));

  // GBK bytes handed to the text constructor are read by their declaration too.
  XmlEX fromText(gbk);
  EXPECT_EQ(fromText.GetErrorMsg(), "");
  EXPECT_STREQ(fromText.DocumentElement().child("XMMC").text().get(), "住宿费");

  // Program text keeps its UTF-8 even under a GBK declaration.
  XmlEX program(utf8);
  EXPECT_STREQ(program.DocumentElement().child("XMMC").text().get(), "住宿费");
}

TEST(XmlEX, BytesNotValidInTheirEncodingAreRefused) {
  XmlEX badGbk;
  EXPECT_FALSE(badGbk.LoadFromBytes("<?xml version=\"1.0\" encoding=\"GBK\"?><a>\x81</a>"));
  EXPECT_NE(badGbk.GetErrorMsg(), "");
  EXPECT_TRUE(badGbk.Document().first_child().empty());

  XmlEX badUtf8;
  EXPECT_FALSE(badUtf8.LoadFromBytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xFF</a>"));
  EXPECT_NE(badUtf8.GetErrorMsg(), "");

  XmlEX text(std::string("<a>\xFF</a>"));
  EXPECT_NE(text.GetErrorMsg(), "");
}

TEST(XmlEX, FileRoundTripKeepsItsEncoding) {
  fndtest::ScratchDir dir;
  const auto file = dir.path() / "Config.xml";
  fndtest::WriteFile(file, plat::Utf8ToGbk("<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n"
                                           "<Config><DZFPDJ_DRPATH value=\"旧\"/></Config>"));
  XmlEX x;
  ASSERT_TRUE(x.LoadFromFile(file)) << x.GetErrorMsg();
  pugi::xml_node config = x.Document().child("Config");
  config.child("DZFPDJ_DRPATH").attribute("value").set_value("新目录");
  config.append_child("DZFPDJ_INTERVAL").append_attribute("value").set_value("NQA=");
  ASSERT_TRUE(x.SaveToFile(file)) << x.GetErrorMsg();

  const std::string bytes = fndtest::ReadFile(file);
  EXPECT_NE(bytes.find(plat::Utf8ToGbk("新目录")), std::string::npos);
  XmlEX again;
  ASSERT_TRUE(again.LoadFromFile(file)) << again.GetErrorMsg();
  EXPECT_STREQ(again.Document().child("Config").child("DZFPDJ_DRPATH").attribute("value").value(), "新目录");
  EXPECT_STREQ(again.Document().child("Config").child("DZFPDJ_INTERVAL").attribute("value").value(), "NQA=");

  // Only the attribute named "encoding" names it: the parser writes this one back as UTF-8, so
  // it must read it as UTF-8 again.
  fndtest::WriteFile(file, "<?xml version=\"1.0\" versionencoding=\"gbk\"?><a>税</a>");
  XmlEX other;
  ASSERT_TRUE(other.LoadFromFile(file)) << other.GetErrorMsg();
  ASSERT_TRUE(other.SaveToFile(file)) << other.GetErrorMsg();
  XmlEX reread;
  ASSERT_TRUE(reread.LoadFromFile(file)) << reread.GetErrorMsg();
  EXPECT_STREQ(reread.Document().child("a").text().get(), "税");

  // UTF-16 text is held to the same rules: one root element.
  const std::u16string twoRoots = u"\uFEFF<a>1</a><a>2</a>";
  XmlEX utf16;
  EXPECT_FALSE(utf16.LoadFromBytes(std::string_view(reinterpret_cast<const char*>(twoRoots.data()), twoRoots.size() * 2)));
  EXPECT_NE(utf16.GetErrorMsg(), "");

  XmlEX missing;
  EXPECT_FALSE(missing.LoadFromFile(dir.path() / "none.xml"));
  EXPECT_NE(missing.GetErrorMsg(), "");
}

TEST(XmlEX, ExternalEntitiesAreNotFetched) {
  XmlEX x("<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>");
  if (x.GetErrorMsg().empty()) {
    EXPECT_EQ(std::string(x.DocumentElement().text().get()).find("root:"), std::string::npos);
  }
}

}  // namespace
