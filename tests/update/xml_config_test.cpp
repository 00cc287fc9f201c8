// The XML helper and the three files of an update: Upgrade.xml, Version.xml and FileList.xml.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tuple>

#include "Gbk.h"
#include "InstallJournal.h"
#include "UpdateEngine.h"
#include "UpdateFiles.h"
#include "UpdateTestSupport.h"
#include "XMLParse.h"

namespace {

using namespace updtest;
using upd::CUpdateEngine;
using upd::CXMLParse;

// Load returns a null node on failure; GetError keeps the last load error of the object.
class XmlHelperTest : public TempFolderTest {};

// A missing or malformed file sets "Can't load xml file <path>!", while a well-formed file with
// another root only returns a null node.
TEST_F(XmlHelperTest, LoadFailuresKeepOrSetTheErrorText) {
  CXMLParse xml;
  const fs::path missing = root_ / "missing.xml";
  EXPECT_FALSE(xml.Load(missing, "info"));
  EXPECT_EQ(xml.GetError(), "Can't load xml file " + missing.string() + "!");

  WriteFile(root_ / "broken.xml", "<info><url>x</info>");
  EXPECT_FALSE(xml.Load(root_ / "broken.xml", "info"));
  EXPECT_EQ(xml.GetError(), "Can't load xml file " + (root_ / "broken.xml").string() + "!");

  // Another root name gives nothing and leaves the error text as it was.
  WriteFile(root_ / "list.xml", "<?xml version=\"1.0\"?><list><file name=\"a\"/></list>");
  EXPECT_FALSE(xml.Load(root_ / "list.xml", "info"));
  EXPECT_EQ(xml.GetError(), "Can't load xml file " + (root_ / "broken.xml").string() + "!");
  // An empty path fails as well.
  EXPECT_FALSE(xml.Load("", "info"));
}

// Create starts a new document with the given root; Save returns 1 and writes a utf-8 declaration,
// with an empty root written as "<info />".
TEST_F(XmlHelperTest, CreateAddSaveAndReadBack) {
  CXMLParse xml;
  pugi::xml_node root = xml.Create("info");
  ASSERT_TRUE(root);
  ASSERT_EQ(xml.Save(root_ / "new.xml"), 1);
  std::string saved = ReadFile(root_ / "new.xml");
  EXPECT_NE(saved.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>"), std::string::npos) << saved;
  EXPECT_NE(saved.find("<info />"), std::string::npos) << saved;

  // Non-ASCII text in the url is saved as it is, as the find below checks.
  ASSERT_TRUE(xml.AddChild(root, "url", "http://h/升级/"));
  ASSERT_EQ(xml.Save(root_ / "new.xml"), 1);
  saved = ReadFile(root_ / "new.xml");
  EXPECT_NE(saved.find("<url>http://h/升级/</url>"), std::string::npos) << saved;

  CXMLParse again;
  pugi::xml_node r = again.Load(root_ / "new.xml", "info");
  ASSERT_TRUE(r);
  EXPECT_EQ(again.GetChildText(r, "url"), "http://h/升级/");
  // A missing child or attribute yields empty text, and a load that succeeded leaves GetError
  // empty.
  EXPECT_EQ(again.GetChildText(r, "missing"), "");
  EXPECT_EQ(again.GetAttribute(r, "nothing"), "");
  EXPECT_EQ(again.GetError(), "");
}

// GetChildText joins all character data below the child in document order, CDATA included: x, then
// y and & inside b, then z gives "xy&z".
TEST_F(XmlHelperTest, TextIsAllCharacterDataBelowTheNode) {
  WriteFile(root_ / "t.xml", "<info><a>x<b>y<![CDATA[&]]></b>z</a><file name=\"n\" md=\"m\"/></info>");
  CXMLParse xml;
  pugi::xml_node r = xml.Load(root_ / "t.xml", "info");
  ASSERT_TRUE(r);
  EXPECT_EQ(xml.GetChildText(r, "a"), "xy&z");
  // An empty attribute name makes GetAttribute return the node's text instead.
  EXPECT_EQ(xml.GetAttribute(r.child("a"), ""), "xy&z");
  EXPECT_EQ(xml.GetAttribute(r.child("file"), "md"), "m");
  // SetText replaces the whole content and returns 1; for a null node it returns 0.
  ASSERT_EQ(xml.SetText(r.child("a"), "new"), 1);
  EXPECT_EQ(xml.GetChildText(r, "a"), "new");
  EXPECT_EQ(xml.SetText(pugi::xml_node(), "x"), 0);
}

// A file is read in the encoding it declares and written back in the same encoding.
TEST_F(XmlHelperTest, EncodingsSurviveASaveRoundTrip) {
  // GBK bytes come from plat::Utf8ToGbk, so the GBK case holds the same text as the others.
  const std::string text = "升级说明";
  std::string gbkText;
  ASSERT_TRUE(plat::Utf8ToGbk(text, gbkText));
  const std::string utf8Doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?><info><tips>" + text + "</tips></info>";
  std::u16string u16 = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><info><tips>升级说明</tips></info>";
  // UTF-16LE is built by hand: the byte order mark, then each code unit with its low byte first.
  std::string utf16le = "\xFF\xFE";
  for (char16_t c : u16) {
    utf16le += static_cast<char>(c & 0xFF);
    utf16le += static_cast<char>(c >> 8);
  }
  struct Case {
    const char* name;
    std::string bytes;
    CXMLParse::Encoding encoding;
  };
  // The encoding found by Load is what Save writes: UTF-8, UTF-8 with BOM, UTF-16LE with BOM, or
  // GBK as declared.
  const Case cases[] = {
      {"utf8", utf8Doc, CXMLParse::Encoding::Utf8},
      {"utf8bom", "\xEF\xBB\xBF" + utf8Doc, CXMLParse::Encoding::Utf8Bom},
      {"utf16le", utf16le, CXMLParse::Encoding::Utf16Le},
      {"gbk", "<?xml version=\"1.0\" encoding=\"GBK\"?><info><tips>" + gbkText + "</tips></info>",
       CXMLParse::Encoding::Gbk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root_ / (std::string(c.name) + ".xml");
    WriteFile(file, c.bytes);
    CXMLParse xml;
    pugi::xml_node r = xml.Load(file, "info");
    ASSERT_TRUE(r);
    EXPECT_EQ(xml.GetEncoding(), c.encoding);
    EXPECT_EQ(xml.GetChildText(r, "tips"), text);
    // Adding a child makes the saved file differ from the input, so the checks below test real
    // writing.
    xml.AddChild(r, "version", "2.0.0");
    ASSERT_EQ(xml.Save(file), 1);
    const std::string saved = ReadFile(file);
    switch (c.encoding) {
      case CXMLParse::Encoding::Utf8:
        EXPECT_NE(saved.find(text), std::string::npos);
        break;
      case CXMLParse::Encoding::Utf8Bom:
        EXPECT_EQ(saved.substr(0, 3), "\xEF\xBB\xBF");
        break;
      case CXMLParse::Encoding::Utf16Le:
        EXPECT_EQ(saved.substr(0, 2), "\xFF\xFE");
        break;
      case CXMLParse::Encoding::Gbk:
        EXPECT_NE(saved.find(gbkText), std::string::npos);
        // GBK output must hold the GBK bytes and not the UTF-8 bytes of the same text.
        EXPECT_EQ(saved.find(text), std::string::npos);
        break;
      default:
        break;
    }
    // A fresh parser reading the saved file back must get the same text and the new child.
    CXMLParse back;
    pugi::xml_node b = back.Load(file, "info");
    ASSERT_TRUE(b);
    EXPECT_EQ(back.GetChildText(b, "tips"), text);
    EXPECT_EQ(back.GetChildText(b, "version"), "2.0.0");
  }
}

// Temp() is UP_TEMP in the program folder, where the engine reads Version.xml and FileList.xml.
class UpdateConfigTest : public TempFolderTest {
 protected:
  fs::path Temp() const { return app_ / "UP_TEMP"; }
};

TEST_F(UpdateConfigTest, LocalConfigTrimsTheAddressAndAddsTheSlash) {
  CUpdateEngine engine(app_, "Upgrade");
  EXPECT_EQ(engine.LoadLocalConfig(), 0);
  EXPECT_EQ(engine.BaseUrl(), CUpdateEngine::kDefaultBaseUrl);

  WriteFile(app_ / "Upgrade.xml", UpgradeXml("  http://127.0.0.1:9/up  ", " 1.2.3 ", " Tollvane.exe "));
  ASSERT_EQ(engine.LoadLocalConfig(), 1);
  EXPECT_EQ(engine.BaseUrl(), "http://127.0.0.1:9/up/");
  EXPECT_EQ(engine.ProgramName(), "Tollvane.exe");
  EXPECT_EQ(engine.LocalVersion(), "1.2.3");

  // Without url the built-in address stays; without exename "Main.exe".
  CUpdateEngine other(app_, "Upgrade");
  WriteFile(app_ / "Upgrade.xml", UpgradeXml("", "1.0.0"));
  ASSERT_EQ(other.LoadLocalConfig(), 1);
  EXPECT_EQ(other.BaseUrl(), CUpdateEngine::kDefaultBaseUrl);
  EXPECT_EQ(other.ProgramName(), "Main.exe");
}

// ParseServerVersion reads UP_TEMP/Version.xml. It returns -8 with the up-to-date message naming
// the version when the server's is not newer, and 1 when it is, keeping the version, which part is
// newer, and any exename and url given.
TEST_F(UpdateConfigTest, ServerVersionDecidesAndMayMoveTheAddress) {
  WriteFile(app_ / "Upgrade.xml", UpgradeXml("http://127.0.0.1:9/", "1.2.3", "Tollvane.exe"));
  CUpdateEngine engine(app_, "Upgrade");
  ASSERT_EQ(engine.LoadLocalConfig(), 1);

  WriteFile(Temp() / "Version.xml", "<info><version>1.2.3</version></info>");
  EXPECT_EQ(engine.ParseServerVersion(), -8);
  EXPECT_EQ(engine.GetMessage(), "您使用的是最新版本，无需进行升级\r\n版本号：1.2.3");

  WriteFile(Temp() / "Version.xml",
            "<info><version> 1.3.0 </version><exename>New.exe</exename><url> http://127.0.0.1:9/v2</url></info>");
  EXPECT_EQ(engine.ParseServerVersion(), 1);
  EXPECT_EQ(engine.ServerVersion(), "1.3.0");
  // 2 because 1.3.0 against 1.2.3 is first newer in the minor part.
  EXPECT_EQ(engine.VersionComparison(), 2);
  EXPECT_EQ(engine.RestartProgram(), "New.exe");
  EXPECT_EQ(engine.BaseUrl(), " http://127.0.0.1:9/v2/");  // not trimmed, only the "/" added

  // A program name that leads out of the folder is not taken.
  WriteFile(Temp() / "Version.xml", "<info><version>1.4.0</version><exename>..\\..\\bin\\sh</exename></info>");
  // A name with "..\\" and the name "...exe" are both rejected, and the restart program falls back
  // to the local exename.
  EXPECT_EQ(engine.ParseServerVersion(), 1);
  EXPECT_EQ(engine.RestartProgram(), "Tollvane.exe");
  WriteFile(Temp() / "Version.xml", "<info><version>1.4.0</version><exename>...exe</exename></info>");
  EXPECT_EQ(engine.ParseServerVersion(), 1);
  EXPECT_EQ(engine.RestartProgram(), "Tollvane.exe");

  // A fresh engine has no local config loaded. Version.xml without a version gives 0 with the
  // version error text first, and a missing file gives 0 with the XML helper's load error in the
  // message.
  CUpdateEngine fresh(app_, "Upgrade");
  WriteFile(Temp() / "Version.xml", "<info><exename>x</exename></info>");
  EXPECT_EQ(fresh.ParseServerVersion(), 0);
  EXPECT_EQ(fresh.GetMessage().rfind("获取服务器版本发生错误\r\n", 0), 0u);
  fs::remove(Temp() / "Version.xml");
  EXPECT_EQ(fresh.ParseServerVersion(), 0);
  EXPECT_NE(fresh.GetMessage().find("Can't load xml file"), std::string::npos);
}

// ReadFileList drops Thumbs.db and the update's own Upgrade.xml, Version.xml and FileList.xml in
// any letter case and folder, so 4 of the 8 entries stay.
TEST_F(UpdateConfigTest, FileListEntriesIgnoredNamesAndFolders) {
  WriteFile(Temp() / "FileList.xml",
            "<list>"
            "<file name=\"Tollvane.exe\" md=\"aa\" path=\"\"/>"
            "<file name=\"THUMBS.DB\" md=\"bb\" path=\"images\\\"/>"
            "<file name=\"upgrade.xml\" md=\"bb\" path=\"\"/>"
            "<file name=\"Version.xml\" md=\"bb\" path=\"x\"/>"
            "<file name=\"FileList.XML\" md=\"bb\" path=\"\"/>"
            "<file name=\"UpdateLog.txt\" md=\"cc\" path=\"docs\"/>"
            "<file name=\"a.dll\" md=\"dd\" path=\"lib\"/>"
            "<file name=\"b.png\" md=\"ee\" path=\"images\\skin\\\"/>"
            "</list>");
  CUpdateEngine engine(app_, "Upgrade");
  ASSERT_EQ(engine.ReadFileList(), 1);
  const auto& files = engine.FileList();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].name, "Tollvane.exe");
  EXPECT_EQ(files[0].path, "");
  EXPECT_EQ(files[0].LocalName(), "Tollvane");
  // A path gets a trailing backslash when it lacks one; urlPath is the same path with forward
  // slashes.
  EXPECT_EQ(files[1].path, "docs\\");
  EXPECT_FALSE(engine.HasUpdateLog());  // only in the program folder itself
  EXPECT_EQ(files[2].path, "lib\\");
  EXPECT_EQ(files[2].urlPath, "lib/");
  // LocalName maps the listed name to this platform's: "Tollvane.exe" becomes "Tollvane" and
  // "a.dll" becomes "liba.so".
  EXPECT_EQ(files[2].LocalName(), "liba.so");
  EXPECT_EQ(files[3].urlPath, "images/skin/");
  EXPECT_EQ(engine.InstalledPath(files[3]), app_ / "images" / "skin" / "b.png");

  WriteFile(Temp() / "FileList.xml", "<list><file name=\"updatelog.TXT\" md=\"cc\" path=\"\"/></list>");
  ASSERT_EQ(engine.ReadFileList(), 1);
  EXPECT_TRUE(engine.HasUpdateLog());
  // A second ReadFileList appends to the list; updatelog.TXT in the program folder itself sets
  // HasUpdateLog in any letter case.
  EXPECT_EQ(engine.FileList().size(), 5u);  // appended, not replaced

  // A root other than list fails with the file-list error text, while an empty list is accepted.
  WriteFile(Temp() / "FileList.xml", "<info/>");
  EXPECT_EQ(engine.ReadFileList(), 0);
  EXPECT_EQ(engine.GetMessage(), "读取更新文件列表发生错误");
  WriteFile(Temp() / "FileList.xml", "<list/>");
  EXPECT_EQ(engine.ReadFileList(), 1);
}

// Each case lists ok.txt first and one bad entry second; any bad entry fails the whole read with 0
// and leaves the list empty.
TEST_F(UpdateConfigTest, NamesThatLeaveTheFolderAreRefused) {
  struct Case {
    const char* name;
    const char* path;
  };
  // Bad entries: ".." in name or path, absolute, rooted or drive paths, a separator in the name,
  // an empty name, a ".\\" path, names reduced to dots or nothing by the platform mapping such as
  // "...exe" and ".EXE", a second ok.txt, and paths that run through ok.txt as if it were a
  // folder.
  const Case cases[] = {
      {"..", ""},           {"evil.txt", "..\\"},     {"evil.txt", "a\\..\\..\\"}, {"evil.txt", "\\etc\\"},
      {"evil.txt", "/etc"}, {"evil.txt", "C:\\win"},  {"a\\evil.txt", ""},         {"a/evil.txt", ""},
      {"", ""},             {"evil.txt", "a/../../"}, {"evil.txt", ".\\"},      {"...exe", ""},
      {".exe", ""},         {"..exe", "a\\"},       {"..exe", "sub\\"},     {".EXE", ""},
      // Two entries written to one local file; a file that is also the folder of another.
      {"ok.txt", ""},       {"ok.txt", "\\"},      {"inner.txt", "ok.txt"},     {"x.txt", "ok.txt\\sub\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "|" + c.name);
    WriteFile(Temp() / "FileList.xml", std::string("<list><file name=\"ok.txt\" md=\"a\" path=\"\"/><file name=\"") +
                                           c.name + "\" md=\"b\" path=\"" + c.path + "\"/></list>");
    CUpdateEngine engine(app_, "Upgrade");
    EXPECT_EQ(engine.ReadFileList(), 0);
    EXPECT_TRUE(engine.FileList().empty());
    EXPECT_EQ(engine.GetMessage().rfind("读取更新文件列表发生错误", 0), 0u);
  }
  // The pairs the platform maps to one file are named in the message.
  for (const auto& [first, second, local] : {std::tuple{"X", "X.exe", "X"}, std::tuple{"Y.dll", "libY.so", "libY.so"}}) {
    // Both names of each pair map to one local file; the message names the two listed entries and
    // that local file.
    WriteFile(Temp() / "FileList.xml", std::string("<list><file name=\"") + first + "\" md=\"a\" path=\"bin\"/>" +
                                           "<file name=\"" + second + "\" md=\"b\" path=\"bin\\\"/></list>");
    CUpdateEngine engine(app_, "Upgrade");
    EXPECT_EQ(engine.ReadFileList(), 0);
    EXPECT_EQ(engine.GetMessage(), std::string("读取更新文件列表发生错误\r\nbin\\") + first + "与bin\\" + second +
                                       "是同一个本地文件：bin\\" + local);
  }
  // Whichever comes first, the file or the one inside the folder of that name, and also when the
  // platform's name of the file is the folder's name.
  for (const auto& [first, firstPath, second, secondPath, message] :
       {std::tuple{"a.txt", "bin\\", "bin", "", "文件bin与文件bin\\a.txt的目录同名"},
        std::tuple{"tool.exe", "", "a.txt", "tool\\x", "文件tool.exe与文件tool\\x\\a.txt的目录同名"}}) {
    // A file whose local name equals a folder on another entry's path is refused in either order;
    // tool.exe becomes tool, the first folder of tool\\x.
    WriteFile(Temp() / "FileList.xml", std::string("<list><file name=\"") + first + "\" md=\"a\" path=\"" + firstPath +
                                           "\"/><file name=\"" + second + "\" md=\"b\" path=\"" + secondPath + "\"/></list>");
    CUpdateEngine engine(app_, "Upgrade");
    EXPECT_EQ(engine.ReadFileList(), 0);
    EXPECT_EQ(engine.GetMessage(), std::string("读取更新文件列表发生错误\r\n") + message);
  }
}

// RecoverInterruptedInstall removes Upgrade.xml.tmp<pid> only when that process no longer runs.
// Files of a running process, with a non-numeric suffix or of another base name are kept, and
// Upgrade.xml is left unchanged.
TEST_F(UpdateConfigTest, AStartRemovesWhatAKilledSaveOfTheConfigurationLeft) {
  WriteFile(app_ / "Upgrade.xml", UpgradeXml("http://127.0.0.1:9/", "1.0.0"));
  // A process id that is free: a child that has ended and been reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const fs::path dead = app_ / ("Upgrade.xml.tmp" + std::to_string(child));
  const fs::path running = app_ / "Upgrade.xml.tmp1";  // process 1 always runs
  WriteFile(dead, "<info><url>cut sh");
  WriteFile(running, "<info/>");
  WriteFile(app_ / "Upgrade.xml.tmpx", "not ours");
  WriteFile(app_ / ("Other.xml.tmp" + std::to_string(child)), "not ours");
  upd::RecoverInterruptedInstall(app_);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(app_ / "Upgrade.xml.tmpx"));
  EXPECT_TRUE(fs::exists(app_ / ("Other.xml.tmp" + std::to_string(child))));
  EXPECT_EQ(ReadFile(app_ / "Upgrade.xml"), UpgradeXml("http://127.0.0.1:9/", "1.0.0"));
}

// SaveLocalVersion writes the server's version and url into Upgrade.xml and keeps every other
// element, then empties UP_TEMP, subfolders included, while keeping the folder.
TEST_F(UpdateConfigTest, SavingTheVersionKeepsOtherElementsAndEmptiesUpTemp) {
  WriteFile(app_ / "Upgrade.xml",
            UpgradeXml("http://127.0.0.1:9/", "1.0.0", "Tollvane.exe", "\t<tips>请联系客服</tips>\n\t<openurl>http://x/</openurl>\n"));
  WriteFile(Temp() / "Version.xml", "<info><version>1.1.0</version><url>http://127.0.0.1:9/v2/</url></info>");
  WriteFile(Temp() / "sub" / "x.bin", "x");
  CUpdateEngine engine(app_, "Upgrade");
  ASSERT_EQ(engine.LoadLocalConfig(), 1);
  ASSERT_EQ(engine.ParseServerVersion(), 1);
  ASSERT_EQ(engine.SaveLocalVersion(), 1);

  CXMLParse xml;
  pugi::xml_node r = xml.Load(app_ / "Upgrade.xml", "info");
  ASSERT_TRUE(r);
  EXPECT_EQ(xml.GetChildText(r, "version"), "1.1.0");
  EXPECT_EQ(xml.GetChildText(r, "url"), "http://127.0.0.1:9/v2/");
  EXPECT_EQ(xml.GetChildText(r, "tips"), "请联系客服");
  EXPECT_EQ(xml.GetChildText(r, "openurl"), "http://x/");
  EXPECT_EQ(xml.GetChildText(r, "exename"), "Tollvane.exe");
  EXPECT_TRUE(fs::is_directory(Temp()));
  EXPECT_TRUE(fs::is_empty(Temp()));

  // Without Upgrade.xml a new file holds only url and version.
  fs::remove(app_ / "Upgrade.xml");
  // Without an existing Upgrade.xml a new file is created.
  ASSERT_EQ(engine.SaveLocalVersion(), 1);
  r = xml.Load(app_ / "Upgrade.xml", "info");
  ASSERT_TRUE(r);
  // Counting the root's children gives 2 here: url and version.
  EXPECT_EQ(std::distance(r.children().begin(), r.children().end()), 2);
  EXPECT_EQ(xml.GetChildText(r, "version"), "1.1.0");
}

}  // namespace
