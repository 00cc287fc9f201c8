/*
 * Tests XmlEX, which reads XML from program text, outside bytes or files into a pugixml document.
 * When reading fails, it keeps an error made of a reason, a "Line: n" line and a piece of the
 * source, and leaves the document empty. It refuses many texts the parser would let through,
 * converts every byte encoding to UTF-8 before checking, and saves in the encoding the declaration
 * names. Print and InEveryEncoding let one document be compared across encodings, using the bad
 * and good pairs from xmlcases. One test checks those same pairs against xmllint.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "FndTestUtil.h"
#include "Gbk.h"
#include "XmlCases.h"
#include "XmlEX.h"

namespace {

// The document without its declaration (which names the encoding it was read in).
std::string Print(const pugi::xml_document& doc) {
  // The copy is worked on so the caller's document keeps its declaration. Removing the declaration
  // makes documents read from different encodings print alike.
  pugi::xml_document copy;
  copy.reset(doc);
  if (copy.first_child().type() == pugi::node_declaration) copy.remove_child(copy.first_child());
  std::ostringstream out;
  copy.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// Error parts are joined by "\r\n", so this is the reason alone; when no "\r\n" is found, find
// gives npos and the whole text is kept.
std::string FirstLine(const std::string& error) { return error.substr(0, error.find("\r\n")); }

// One document (UTF-8, no declaration) as outside bytes in each encoding the reader takes; the
// GBK form is missing when the document has a character without one.
struct Encoded {
  std::string name;
  std::string bytes;
};
// For version 1.0, UTF-8 and both marked UTF-16 forms carry no declaration. Any other version
// needs its declaration in every form, so only the declared forms are built: 5 or 6 entries for
// 1.0, 3 or 4 for others.
std::vector<Encoded> InEveryEncoding(const std::string& doc, const std::string& version = "1.0") {
  const std::string decl = "<?xml version=\"" + version + "\" encoding=\"";
  std::vector<Encoded> out;
  if (version == "1.0") {
    out.push_back({"UTF-8", doc});
    out.push_back({"UTF-16LE with its mark", xmlcases::Utf16WithMark(doc, false)});
    out.push_back({"UTF-16BE with its mark", xmlcases::Utf16WithMark(doc, true)});
  } else {
    out.push_back({"UTF-8", decl + "UTF-8\"?>" + doc});
  }
  // The second argument picks byte order: true gives UTF-16BE, false UTF-16LE.
  out.push_back({"UTF-16BE declared UTF-16", xmlcases::Utf16WithMark(decl + "UTF-16\"?>" + doc, true)});
  out.push_back({"UTF-16LE declared UTF-16LE", xmlcases::Utf16WithMark(decl + "UTF-16LE\"?>" + doc, false)});
  std::string gbk;
  // Utf8ToGbk returns false for a character GBK lacks; the GBK entry is then left out.
  if (plat::Utf8ToGbk(decl + "GBK\"?>" + doc, gbk)) out.push_back({"GBK", gbk});
  return out;
}

TEST(XmlEX, WellFormedTextGivesPrologAndRoot) {
  // The declaration names gbk, but this is program text in UTF-8, and "成功" still comes back
  // unchanged.
  XmlEX x("<?xml version=\"1.0\" encoding=\"gbk\" ?><RESPONSE><RESULT>0</RESULT><MSG>成功</MSG></RESPONSE>");
  EXPECT_EQ(x.GetErrorMsg(), "");
  ASSERT_TRUE(x.IsActive());
  std::vector<pugi::xml_node_type> kinds;
  // children() includes the declaration node as well as the root.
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
    // The "\r\n" on both sides shows that the line number stands as a part of its own, between the
    // reason and the source piece. An empty source piece is always found, so those cases check
    // only the line.
    EXPECT_NE(error.find(std::string("\r\n") + c.line + "\r\n"), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.source), std::string::npos) << c.name;
    // A parse error leaves the object active, with an empty document.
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

// Three different outcomes: empty text is an active, empty document without an error; "0" is
// inactive, and asking for its document throws; white space alone is an error.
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
  // Making sure the GBK bytes are not valid UTF-8 means a correct result below can only come from
  // converting them.
  ASSERT_FALSE(plat::IsValidUtf8(gbk));

  XmlEX fromBytes;
  // The declaration names gbk, so the bytes are converted and the text arrives in UTF-8.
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

// Bytes that do not decode in the encoding the declaration names make LoadFromBytes fail, and the
// document stays empty.
TEST(XmlEX, BytesNotValidInTheirEncodingAreRefused) {
  XmlEX badGbk;
  EXPECT_FALSE(badGbk.LoadFromBytes("<?xml version=\"1.0\" encoding=\"GBK\"?><a>\x81</a>"));
  EXPECT_NE(badGbk.GetErrorMsg(), "");
  EXPECT_TRUE(badGbk.Document().first_child().empty());

  XmlEX badUtf8;
  EXPECT_FALSE(badUtf8.LoadFromBytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xFF</a>"));
  EXPECT_NE(badUtf8.GetErrorMsg(), "");

  // Text given to the constructor that is not valid UTF-8 is refused as well.
  XmlEX text(std::string("<a>\xFF</a>"));
  EXPECT_NE(text.GetErrorMsg(), "");
}

TEST(XmlEX, FileRoundTripKeepsItsEncoding) {
  fndtest::ScratchDir dir;
  const auto file = dir.path() / "Config.xml";
  // The file is written in GBK under a gb2312 declaration with a CRLF, so both the load and the
  // save must go through GBK.
  fndtest::WriteFile(file, plat::Utf8ToGbk("<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n"
                                           "<Config><DZFPDJ_DRPATH value=\"旧\"/></Config>"));
  XmlEX x;
  ASSERT_TRUE(x.LoadFromFile(file)) << x.GetErrorMsg();
  pugi::xml_node config = x.Document().child("Config");
  config.child("DZFPDJ_DRPATH").attribute("value").set_value("新目录");
  config.append_child("DZFPDJ_INTERVAL").append_attribute("value").set_value("NQA=");
  ASSERT_TRUE(x.SaveToFile(file)) << x.GetErrorMsg();

  const std::string bytes = fndtest::ReadFile(file);
  // Finding the GBK bytes of the new value in the file shows the save wrote in the declared
  // encoding, not UTF-8.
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
  // Each form goes through load, save and load again, and must keep "税". The xml-stylesheet file
  // holds UTF-8 bytes; the other two are GBK and are read as declarations despite the blank and
  // the standalone.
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
  // The u16string's bytes, mark included, are in the machine's own order, so the mark names the
  // right order on any machine; the length is counted in bytes, two per unit.
  EXPECT_FALSE(utf16.LoadFromBytes(std::string_view(reinterpret_cast<const char*>(twoRoots.data()), twoRoots.size() * 2)));
  EXPECT_NE(utf16.GetErrorMsg(), "");

  XmlEX missing;
  // A file that does not exist fails with a message instead of giving an empty document.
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
  // Each case is refused by LoadFromBytes with a message and leaves the document empty; none of
  // them is allowed through to be saved.
  for (const auto& c : cases) {
    XmlEX x;
    EXPECT_FALSE(x.LoadFromBytes(c.text)) << c.name;
    EXPECT_NE(x.GetErrorMsg(), "") << c.name;
    EXPECT_TRUE(x.Document().first_child().empty()) << c.name;
  }
}

TEST(XmlEX, ExternalEntitiesAreNotFetched) {
  XmlEX x("<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>");
  // A DOCTYPE is refused (see the not-well-formed cases), so this usually ends in an error. Only
  // if it loads is there a text to check, and the check is that nothing of the named file got into
  // it.
  if (x.GetErrorMsg().empty()) {
    EXPECT_EQ(std::string(x.DocumentElement().text().get()).find("root:"), std::string::npos);
  }
}

// Every encoding is converted before the checks: each fault is refused in each of them, for the
// same reason as in UTF-8, and each counterpart reads as the same document.
TEST(XmlEX, NotWellFormedIsRefusedInEveryEncoding) {
  int gbkCases = 0;
  for (const xmlcases::Pair& c : xmlcases::NotWellFormed()) {
    SCOPED_TRACE(c.name);
    XmlEX badText(c.bad);
    ASSERT_NE(badText.GetErrorMsg(), "");
    XmlEX goodText(c.good);
    ASSERT_EQ(goodText.GetErrorMsg(), "");
    // The UTF-8 text sets the standard: its reason, and its counterpart's printed form, which
    // every encoding must match.
    const std::string reason = FirstLine(badText.GetErrorMsg());
    const std::string document = Print(goodText.Document());

    const std::vector<Encoded> bad = InEveryEncoding(c.bad);
    const std::vector<Encoded> good = InEveryEncoding(c.good);
    // Index k must name the same encoding in both lists; if one text had a GBK form and the other
    // did not, the sizes would differ here.
    ASSERT_EQ(bad.size(), good.size());
    for (std::size_t k = 0; k < bad.size(); ++k) {
      SCOPED_TRACE(bad[k].name);
      if (bad[k].name == "GBK") ++gbkCases;
      XmlEX x;
      EXPECT_FALSE(x.LoadFromBytes(bad[k].bytes));
      EXPECT_EQ(FirstLine(x.GetErrorMsg()), reason);
      EXPECT_TRUE(x.Document().first_child().empty());

      XmlEX y;
      EXPECT_TRUE(y.LoadFromBytes(good[k].bytes)) << y.GetErrorMsg();
      EXPECT_EQ(Print(y.Document()), document);
    }
  }
  // Most of the cases have a GBK form (not those with characters GBK lacks).
  EXPECT_GE(gbkCases, 30);
}

// libxml2 (xmllint) as a reader from outside: it refuses each fault and reads each counterpart in
// every encoding too, except where refusing is this reader's choice.
TEST(XmlEX, AnotherReaderAgreesOnTheCases) {
  if (std::system("xmllint --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
  fndtest::ScratchDir dir;
  struct Expected {
    std::string file;
    std::string what;
    bool wellFormed;
  };
  std::vector<Expected> expected;
  std::string command = "xmllint --noout --nonet";
  for (const xmlcases::Pair& c : xmlcases::NotWellFormed()) {
    for (const bool wellFormed : {false, true}) {
      // Faults refused only by this reader's choice are skipped, since xmllint need not refuse
      // them; their counterparts are still checked.
      if (!wellFormed && c.byChoice) continue;
      for (const Encoded& e : InEveryEncoding(wellFormed ? c.good : c.bad)) {
        // Numbering files by expected.size() gives each one a new name, c0.xml, c1.xml and so on.
        const std::string file = (dir.path() / ("c" + std::to_string(expected.size()) + ".xml")).string();
        fndtest::WriteFile(file, e.bytes);
        expected.push_back({file, std::string(c.name) + (wellFormed ? ", counterpart, " : ", ") + e.name, wellFormed});
        command += " " + file;
      }
    }
  }
  // One run for all files: each error it reports starts "<file>:<line>: ... error".
  const std::string report = dir.path() / "report.txt";
  // The exit status is ignored, because some files are meant to fail; only the report's lines
  // count.
  std::system((command + " >'" + report + "' 2>&1").c_str());
  std::istringstream lines(fndtest::ReadFile(report));
  std::set<std::string> refused;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(':');
    // The file name is whatever comes before the first colon on a line that contains " error"; a
    // file can be listed more than once, and the set keeps it once.
    if (colon != std::string::npos && line.find(" error") != std::string::npos) refused.insert(line.substr(0, colon));
  }
  // A file must be missing from the refused set exactly when its text is the well-formed
  // counterpart.
  for (const Expected& e : expected) EXPECT_EQ(refused.count(e.file) == 0, e.wellFormed) << e.what;
}

// A version after 1.0 is read by 1.0's rules; characters such a version reads otherwise (line ends)
// or forbids as they stand are refused there, so nothing is read differently from what was meant.
TEST(XmlEX, VersionsAfter10AreReadBy10Rules) {
  const struct {
    const char* name;
    std::string body;
    bool in10;
    bool in11;
  } cases[] = {
      {"plain document", "<r>a\u00E9\u4E2D</r>", true, true},
      {"NEL", "<r>a\u0085b</r>", true, false},
      {"LINE SEPARATOR", "<r>a\u2028b</r>", true, false},
      {"C1 control in an attribute", "<r a=\"\u0080\"/>", true, false},
      {"DEL", "<r>\x7F</r>", true, false},
      {"NEL as a reference", "<r>&#x85;</r>", true, true},
      {"C0 control as a reference", "<r>&#x1;</r>", false, false},
  };
  for (const auto& c : cases) {
    for (const char* version : {"1.0", "1.1", "1.5"}) {
      // Both 1.1 and 1.5 follow the in11 column. NEL, LINE SEPARATOR, C1 and DEL pass under 1.0
      // but are refused after it; &#x85; passes everywhere; &#x1; fails everywhere.
      const bool expected = std::string(version) == "1.0" ? c.in10 : c.in11;
      for (const Encoded& e : InEveryEncoding(c.body, version)) {
        SCOPED_TRACE(std::string(c.name) + ", version " + version + ", " + e.name);
        XmlEX x;
        EXPECT_EQ(x.LoadFromBytes(e.bytes), expected) << x.GetErrorMsg();
      }
    }
  }
  // The version is kept on saving.
  fndtest::ScratchDir dir;
  XmlEX x;
  ASSERT_TRUE(x.LoadFromBytes("<?xml version=\"1.1\"?><r>x</r>")) << x.GetErrorMsg();
  ASSERT_TRUE(x.SaveToFile(dir.path() / "v.xml"));
  // rfind with position 0 matches only at the start, so the file must begin with the 1.1
  // declaration.
  EXPECT_EQ(fndtest::ReadFile(dir.path() / "v.xml").rfind("<?xml version=\"1.1\"?>", 0), 0u);
}

// Bytes are read in the encoding their mark or their declaration names, and in no other.
TEST(XmlEX, EncodingsAreReadAsNamedOrRefused) {
  const struct {
    const char* name;
    std::string bytes;
    const char* error;  // part of the error text; nullptr when the bytes load
    const char* text;   // the root's text when they load
  } cases[] = {
      {"unknown name", "<?xml version=\"1.0\" encoding=\"x-made-up\"?><r>a</r>", "\"x-made-up\"", nullptr},
      {"name of an encoding not read", "<?xml version=\"1.0\" encoding=\"ISO-8859-5\"?><r>a</r>", "\"ISO-8859-5\"",
       nullptr},
      {"UTF-16 named without a mark", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>a</r>", "byte-order mark", nullptr},
      {"UTF-16 without a mark", std::string("<\0r\0/\0>\0", 8), "byte-order mark", nullptr},
      {"UTF-16 mark with a GBK declaration",
       xmlcases::Utf16WithMark("<?xml version=\"1.0\" encoding=\"GBK\"?><r>a</r>", false), "\"GBK\"", nullptr},
      {"UTF-16LE mark with a UTF-16BE declaration",
       xmlcases::Utf16WithMark("<?xml version=\"1.0\" encoding=\"UTF-16BE\"?><r>a</r>", false), "\"UTF-16BE\"",
       nullptr},
      {"UTF-16 mark with an unknown name",
       xmlcases::Utf16WithMark("<?xml version=\"1.0\" encoding=\"x-made-up\"?><r>a</r>", true), "\"x-made-up\"",
       nullptr},
      {"UTF-8 mark with a GBK declaration", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"GBK\"?><r>a</r>", "\"GBK\"",
       nullptr},
      {"UTF-32 mark", std::string("\xFF\xFE\0\0<\0\0\0r\0\0\0/\0\0\0>\0\0\0", 20), "UTF-32", nullptr},
      {"surrogate without its pair", std::string("\xFF\xFE<\0r\0>\0\x00\xD8<\0/\0r\0>\0", 18), "UTF-16", nullptr},
      {"odd number of UTF-16 bytes", std::string("\xFF\xFE<\0r\0/\0>\0\n", 11), "UTF-16", nullptr},
      {"US-ASCII with a byte past 127", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><r>caf\xE9</r>", "US-ASCII",
       nullptr},
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xE9</r>", nullptr, "caf\u00E9"},
      {"US-ASCII", "<?xml version=\"1.0\" encoding=\"us-ascii\"?><r>cafe</r>", nullptr, "cafe"},
      {"UTF-8 mark and declaration", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><r>\u7A0E</r>", nullptr,
       "\u7A0E"},
      {"UTF-16BE named", xmlcases::Utf16WithMark("<?xml version=\"1.0\" encoding=\"UTF-16BE\"?><r>\U0001F600</r>", true),
       nullptr, "\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmlEX x;
    const bool loaded = x.LoadFromBytes(c.bytes);
    // A case loads exactly when it expects no error text.
    EXPECT_EQ(loaded, c.error == nullptr) << x.GetErrorMsg();
    if (c.error) {
      EXPECT_NE(x.GetErrorMsg().find(c.error), std::string::npos) << x.GetErrorMsg();
      EXPECT_TRUE(x.Document().first_child().empty());
      continue;
    }
    EXPECT_EQ(std::string(x.DocumentElement().text().get()), c.text);
  }
  // Program text is UTF-8 whatever it names, but not a name that could not be written back.
  XmlEX program("<?xml version=\"1.0\" encoding=\"x-made-up\"?><r>a</r>");
  EXPECT_NE(program.GetErrorMsg().find("\"x-made-up\""), std::string::npos);
  XmlEX named16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>a</r>");
  EXPECT_EQ(named16.GetErrorMsg(), "");
}

// What is saved is written in the encoding the declaration names, in the form reading expects, and
// reads back as the same document; what has no form there is not written.
TEST(XmlEX, SavedFilesReadBackInTheirEncoding) {
  fndtest::ScratchDir dir;
  const auto file = dir.path() / "d.xml";
  const struct {
    const char* encoding;
    const char* start;  // the first bytes of the file
    const char* body;
  } cases[] = {
      {"UTF-16", "\xFF\xFE<\0", "<r a=\"\u00E9\">\u7A0E\U0001F600</r>"},
      {"utf-16le", "\xFF\xFE<\0", "<r a=\"\u00E9\">\u7A0E</r>"},
      {"UTF-16BE", "\xFE\xFF\0<", "<r a=\"\u00E9\">\u7A0E</r>"},
      {"GB2312", "<?xml", "<r a=\"\u00E9\">\u7A0E</r>"},
      {"ISO-8859-1", "<?xml", "<r a=\"\u00E9\">caf\u00E9</r>"},
      {"US-ASCII", "<?xml", "<r a=\"e\">cafe</r>"},
      {"UTF-8", "<?xml", "<r a=\"\u00E9\">\u7A0E</r>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    XmlEX x(std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding + "\"?>" + c.body);
    ASSERT_EQ(x.GetErrorMsg(), "");
    ASSERT_TRUE(x.SaveToFile(file)) << x.GetErrorMsg();
    const std::string bytes = fndtest::ReadFile(file);
    // The starts contain NUL bytes, so their length is given: "<?xml" is 5 bytes, while a mark
    // plus '<' in UTF-16 is 4, for example "\xFF\xFE<\0".
    const std::string start(c.start, c.start[0] == '<' ? 5 : 4);
    EXPECT_EQ(bytes.substr(0, start.size()), start);
    XmlEX back;
    ASSERT_TRUE(back.LoadFromFile(file)) << back.GetErrorMsg();
    // Comparing through Print ignores the declaration, which holds the encoding name.
    EXPECT_EQ(Print(back.Document()), Print(x.Document()));
  }
  const struct {
    const char* encoding;
    const char* body;
  } noForm[] = {
      {"ISO-8859-1", "<r>\u7A0E</r>"},
      {"US-ASCII", "<r>caf\u00E9</r>"},
      {"GBK", "<r>\U0001F600</r>"},
  };
  for (const auto& c : noForm) {
    SCOPED_TRACE(c.encoding);
    // The file is filled with "old" first, so a refused save must leave it exactly as it was, not
    // half written.
    fndtest::WriteFile(file, "old");
    XmlEX x(std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding + "\"?>" + c.body);
    ASSERT_EQ(x.GetErrorMsg(), "");
    EXPECT_FALSE(x.SaveToFile(file));
    EXPECT_NE(x.GetErrorMsg(), "");
    EXPECT_EQ(fndtest::ReadFile(file), "old");
  }
  // A name set through the document that no reader here knows is not written either.
  XmlEX renamed("<?xml version=\"1.0\"?><r/>");
  // The first child is the declaration, so this gives it an encoding name that only the save can
  // catch.
  renamed.Document().first_child().append_attribute("encoding").set_value("x-made-up");
  EXPECT_FALSE(renamed.SaveToFile(file));
  EXPECT_NE(renamed.GetErrorMsg().find("x-made-up"), std::string::npos);
}

}  // namespace
