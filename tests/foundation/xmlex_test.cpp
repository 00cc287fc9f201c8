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

// What the parser lets pass is refused too: none of these is well-formed XML.
TEST(XmlEX, TextsThatAreNotWellFormedAreRefused) {
  const struct {
    const char* name;
    std::string text;
    const char* line;
  } cases[] = {
      {"bare ampersand", "<a>\n<b>x & y</b></a>", "Line: 2"},
      {"ampersand at the end", "<a>x&</a>", "Line: 1"},
      {"undefined entity", "<a><b>&nbsp;</b></a>", "Line: 1"},
      {"entity without semicolon", "<a>&amp</a>", "Line: 1"},
      {"bare ampersand in an attribute", "<a b=\"x&y\"/>", "Line: 1"},
      {"undefined entity in an attribute", "<a b='&foo;'/>", "Line: 1"},
      {"duplicate attribute", "<a>\n\n<b c=\"1\" c=\"2\"/></a>", "Line: 3"},
      {"attributes without white space", "<a b=\"1\"c=\"2\"/>", "Line: 1"},
      {"'<' in an attribute value", "<a b=\"<\"/>", "Line: 1"},
      {"']]>' in text", "<a>x]]>y</a>", "Line: 1"},
      {"control character", std::string("<a>x\x01y</a>"), "Line: 1"},
      {"character reference to NUL", "<a>&#0;</a>", "Line: 1"},
      {"character reference to a surrogate", "<a b=\"&#xD800;\"/>", "Line: 1"},
      {"character reference out of range", "<a>&#x110000;</a>", "Line: 1"},
      {"character reference without digits", "<a>&#x;</a>", "Line: 1"},
      {"non-character U+FFFE", "<a>\xEF\xBF\xBE</a>", "Line: 1"},
      {"text before the root", "x<a/>", "Line: 1"},
      {"text after the root", "<a/>\ntail", "Line: 2"},
      {"'--' in a comment", "<a><!-- x -- y --></a>", "Line: 1"},
      {"unterminated comment", "<a/><!-- x", "Line: 1"},
      {"CDATA outside the root", "<![CDATA[x]]><a/>", "Line: 1"},
      {"document type declaration", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "Line: 1"},
      {"unterminated processing instruction", "<a/><?pi x", "Line: 1"},
  };
  for (const auto& c : cases) {
    XmlEX x(c.text);
    const std::string error = x.GetErrorMsg();
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_NE(error.find(std::string("\r\n") + c.line + "\r\n"), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(x.Document().first_child().empty()) << c.name;
  }
}

TEST(XmlEX, WellFormedTextsPassTheCheck) {
  const struct {
    const char* name;
    std::string text;
    const char* value;  // the root's text, or its attribute b
  } cases[] = {
      {"predefined entities", "<a>&lt;&gt;&amp;&apos;&quot;</a>", "<>&'\""},
      {"character references", "<a>&#65;&#x4E2D;</a>", "A中"},
      {"references in an attribute", "<a b=\"&amp;&#x3C;x\"/>", "&<x"},
      {"'>' in text and attribute", "<a b=\"x>y\">1 > 0</a>", "x>y"},
      {"CDATA with markup", "<a><![CDATA[x & <y> ]]></a>", "x & <y> "},
      {"comment and processing instruction", "<?xml version=\"1.0\"?><!-- c --><a><?pi data?>t<!-- - --></a>\n<!-- after -->\n", "t"},
      {"byte-order mark and Chinese names", "\xEF\xBB\xBF<发票 名称=\"值\">开票</发票>", "开票"},
      {"white space around the root", "\n  <a c='1' >v</a >  \r\n", "v"},
  };
  for (const auto& c : cases) {
    XmlEX x(c.text);
    ASSERT_EQ(x.GetErrorMsg(), "") << c.name;
    const pugi::xml_node root = x.DocumentElement();
    std::string value = root.text().get();
    if (root.attribute("b")) value = root.attribute("b").value();
    EXPECT_EQ(value, c.value) << c.name;
  }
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

  // "<?xml-stylesheet" is another instruction, not the declaration: read and saved as UTF-8.
  const struct {
    const char* name;
    std::string bytes;
  } declarations[] = {
      {"instruction whose name starts with xml", "<?xml-stylesheet encoding=\"gbk\"?><a>税</a>"},
      {"blank before the end", plat::Utf8ToGbk("<?xml version=\"1.0\" encoding=\"gbk\" ?><a>税</a>")},
      {"standalone", plat::Utf8ToGbk("<?xml version='1.0' encoding='GB2312' standalone='yes'?><a>税</a>")},
  };
  for (const auto& d : declarations) {
    fndtest::WriteFile(file, d.bytes);
    XmlEX first;
    ASSERT_TRUE(first.LoadFromFile(file)) << d.name << ": " << first.GetErrorMsg();
    ASSERT_TRUE(first.SaveToFile(file)) << d.name << ": " << first.GetErrorMsg();
    XmlEX back;
    ASSERT_TRUE(back.LoadFromFile(file)) << d.name << ": " << back.GetErrorMsg();
    EXPECT_STREQ(back.Document().child("a").text().get(), "税") << d.name;
  }

  // UTF-16 text is held to the same rules: one root element.
  const std::u16string twoRoots = u"\uFEFF<a>1</a><a>2</a>";
  XmlEX utf16;
  EXPECT_FALSE(utf16.LoadFromBytes(std::string_view(reinterpret_cast<const char*>(twoRoots.data()), twoRoots.size() * 2)));
  EXPECT_NE(utf16.GetErrorMsg(), "");

  XmlEX missing;
  EXPECT_FALSE(missing.LoadFromFile(dir.path() / "none.xml"));
  EXPECT_NE(missing.GetErrorMsg(), "");
}

// The parser takes much more for a declaration than XML allows, and writes such a declaration back
// in a form that does not read again (or in another encoding than it was read in): refused.
TEST(XmlEX, MalformedDeclarationsAreRefused) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"other letter case", "<?xmL version=\"1.0\" encoding=\"gbk\"?><a/>"},
      {"no version", "<?xml encoding=\"gbk\"?><a/>"},
      {"a name ending in encoding", "<?xml version=\"1.0\" versionencoding=\"gbk\"?><a/>"},
      {"encoding inside another value", "<?xml v=\" encoding='1.0\" encoding=\"gbk\"?><a/>"},
      {"unclosed value", "<?xml version=\"1.0\" encoding=\"x-gbooo?><a/>"},
      {"attributes out of order", "<?xml encoding=\"gbk\" version=\"1.0\"?><a/>"},
      {"no blank between attributes", "<?xml version=\"1.0\"encoding=\"gbk\"?><a/>"},
      {"bad standalone", "<?xml version=\"1.0\" standalone=\"maybe\"?><a/>"},
      {"bad version", "<?xml version=\"2\"?><a/>"},
      {"blank before the declaration", " <?xml version=\"1.0\"?><a/>"},
      {"closed like an element", "<?xml version=\"1.0\"/><a/>"},
  };
  for (const auto& c : cases) {
    XmlEX x;
    EXPECT_FALSE(x.LoadFromBytes(c.text)) << c.name;
    EXPECT_NE(x.GetErrorMsg(), "") << c.name;
    EXPECT_TRUE(x.Document().first_child().empty()) << c.name;
  }
}

TEST(XmlEX, ExternalEntitiesAreNotFetched) {
  XmlEX x("<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>");
  if (x.GetErrorMsg().empty()) {
    EXPECT_EQ(std::string(x.DocumentElement().text().get()).find("root:"), std::string::npos);
  }
}

}  // namespace
