// The dispatcher and the window's request handling without the socket: the preset reply and the
// busy flag, the plain tag search of requests, coded elements and the file names an ERP request may
// hand on.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common.h"
#include "ErpTestSupport.h"

namespace erp_test {
namespace {

using ErpDispatch = ErpTest;

TEST_F(ErpDispatch, TheBusyFlagCoversTheDispatchAndAFailureLeavesThePresetReply) {
  bool busyInside = false;
  ErpDispatchHooks hooks;
  hooks.startSkUpload = [&] { busyInside = ctx_.m_busy; };
  std::string reply = "stale";
  EXPECT_EQ(HandleErpRequest(ctx_, "<business><id>skupload</id></business>", reply, hooks), -1);
  EXPECT_TRUE(busyInside);
  EXPECT_EQ(reply, "");
  EXPECT_FALSE(ctx_.m_busy);

  // A coded element that is no Base64 of text makes the cloud branches fail: the preset reply
  // stays and the busy flag is cleared.
  for (const std::string id : {"GenPDFUrl", "PushDzfpData", "DZFPUpload_SKP"}) {
    SCOPED_TRACE(id);
    reply.clear();
    const std::string request =
        "<business><id>" + id + "</id><data>!!!!</data><filedata>!!!!</filedata></business>";
    EXPECT_EQ(HandleErpRequest(ctx_, request, reply), -1);
    EXPECT_EQ(reply, kErpUnknownError);
    EXPECT_FALSE(ctx_.m_busy);
  }

  // A hook that throws counts as a failed dispatch too.
  hooks.startSkUpload = [] { throw std::runtime_error("upload failed"); };
  EXPECT_EQ(HandleErpRequest(ctx_, "<business><id>skupload</id></business>", reply, hooks), -1);
  EXPECT_EQ(reply, kErpUnknownError);
  EXPECT_FALSE(ctx_.m_busy);
}

TEST_F(ErpDispatch, RequestsAreReadByPlainTagSearch) {
  struct Case {
    std::string source, tag, value;
  };
  const std::vector<Case> cases = {
      {"<id>filekp</id>", "id", "filekp"},
      {"<business><id>filekp</business>", "id", ""},                  // no closing tag
      {"</id><id>filekp", "id", ""},                                   // closing tag first
      {"", "id", ""},                                                  // empty source
      {"<id>a</id><id>b</id>", "id", "a"},                             // the first pair
      {"<ID>filekp</ID>", "id", ""},                                   // case-sensitive
      {"<id> filekp </id>", "id", " filekp "},                         // not trimmed
      {"<filename>a&amp;b.txt</filename>", "filename", "a&amp;b.txt"},  // not unescaped
  };
  for (const auto& c : cases) EXPECT_EQ(GetTagValue(c.source, c.tag), c.value) << c.source;
  // The id decides, case-sensitively: "FILEKP" is no id of the table.
  std::string reply = "x";
  EXPECT_EQ(DispatchErpRequest(ctx_, "<business><id>FILEKP</id><filename>a.txt</filename></business>", reply), -1);
  EXPECT_EQ(reply, kErpUnknownId);
}

TEST_F(ErpDispatch, CodedElements) {
  const std::string text = "<business><fplxdm>026</fplxdm><returnmsg>中文</returnmsg></business>";
  std::string coded = Base64Encode(text);
  EXPECT_EQ(DecodeErpField(coded), text);
  coded.insert(8, "\r\n");
  coded.insert(30, "\r\n");
  EXPECT_EQ(DecodeErpField(coded), text);  // CR LF pairs are removed before decoding
  EXPECT_EQ(DecodeErpField(""), "");
  EXPECT_THROW(DecodeErpField("这不是Base64文本!!!"), std::runtime_error);
  EXPECT_THROW(DecodeErpField(Base64Encode("\xff\xfe")), std::runtime_error);              // not UTF-8
  EXPECT_THROW(DecodeErpField(Base64Encode("\xF0\x9F\x98\x80")), std::runtime_error);      // no GBK form
}

TEST_F(ErpDispatch, FileNamesAnErpRequestMayHandOn) {
  const fs::path job = YunFile("J1.txt");
  WriteFile(job, "x");
  WriteFile(root_ / "请求 一号", "x");
  fs::create_directories(root_ / "dir.txt");
  fs::create_symlink(job, root_ / "link.txt");
  fs::create_symlink(root_ / "dir.txt", root_ / "dirlink");
  fs::create_symlink(root_ / "gone.txt", root_ / "dangling.txt");
  ASSERT_EQ(::mkfifo((root_ / "pipe.txt").c_str(), 0600), 0);
  std::string windows = job.string();
  std::replace(windows.begin(), windows.end(), '/', '\\');

  struct Case {
    std::string path;
    std::string refusal;  // "" when handed on
  };
  const std::string link = (root_ / "link.txt").string();
  const std::vector<Case> cases = {
      {job.string(), ""},
      {windows, ""},
      {(root_ / "请求 一号").string(), ""},
      {(root_ / "missing").string(), ""},
      {"", ""},
      {link, "文件名无效：" + link + " ,是符号链接"},
      {(root_ / "dirlink").string(), "文件名无效：" + (root_ / "dirlink").string() + " ,是符号链接"},
      {(root_ / "dangling.txt").string(), "文件名无效：" + (root_ / "dangling.txt").string() + " ,是符号链接"},
      {(root_ / "dir.txt").string(), "文件名无效：" + (root_ / "dir.txt").string() + " ,不是普通文件"},
      {(root_ / "pipe.txt").string(), "文件名无效：" + (root_ / "pipe.txt").string() + " ,不是普通文件"},
      {std::string("a\0b.txt", 7), "文件名无效：" + std::string("a\0b.txt", 7)},
  };
  for (const auto& c : cases) EXPECT_EQ(ErpFileRefusal(c.path), c.refusal) << c.path;
}

TEST_F(ErpDispatch, OnlyOpapiRequestsAreRewrittenForTheLog) {
  const std::string raw = "<input><skpkl>88888888</skpkl><keypwd>12345678</keypwd><fplxdm>026</fplxdm></input>";
  const std::string request = "<business><id>opapi</id><filename>" + Base64Encode(raw) + "</filename></business>";
  const std::string masked = MaskErpRequestForLog(ctx_, request);
  EXPECT_EQ(masked, "<business><id>opapi</id><filename>" +
                        Base64Encode("<input><skpkl>******</skpkl><keypwd>******</keypwd><fplxdm>026</fplxdm></input>") +
                        "</filename></business>");
  const std::string plain = "<business><id>opapi</id><filename>" + Base64Encode("<fplxdm>026</fplxdm>") + "</filename></business>";
  EXPECT_EQ(MaskErpRequestForLog(ctx_, plain), plain);
  const std::string filekp = "<business><id>filekp</id><filename>/a/b.txt</filename></business>";
  EXPECT_EQ(MaskErpRequestForLog(ctx_, filekp), filekp);
  const std::string broken = "<business><id>opapi</id><filename>!!!</filename></business>";
  EXPECT_EQ(MaskErpRequestForLog(ctx_, broken), broken);
  // Without "<filename>" the disk still gets the text cut from the tag's length + 1; so does the mask.
  const std::string unopened = "<business" + Base64Encode(raw) + "</filename><id>opapi</id></business>";
  const std::string shown = MaskErpRequestForLog(ctx_, unopened);
  EXPECT_EQ(DecodeErpField(GetTagValue(shown, "filename")),
            "<input><skpkl>******</skpkl><keypwd>******</keypwd><fplxdm>026</fplxdm></input>");
}

TEST_F(ErpDispatch, ServiceOptionsFromTheProgramIni) {
  const fs::path ini = root_ / "app" / "Tollvane.INI";
  WriteFile(ini, "[SETTING]\r\nerpport=23456\r\nerptimeout=30\r\nerpmaxconn=5\r\nerpbind=127.0.0.1\r\n"
                 "erpidle=3\r\nerpmaxpeer=2\r\n");
  ErpServiceOptions o = ReadErpServiceOptions(ini.string());
  EXPECT_EQ(o.port, 23456);
  EXPECT_EQ(o.readTimeoutMs, 30000);
  EXPECT_EQ(o.idleTimeoutMs, 3000);
  EXPECT_EQ(o.maxConnections, 5);
  EXPECT_EQ(o.maxPerPeer, 2);
  EXPECT_EQ(o.bindAddress, "127.0.0.1");

  WriteFile(ini, "[SETTING]\r\nerpport=70000\r\nerptimeout=0\r\nerpmaxconn=abc\r\nerpidle=0\r\nerpmaxpeer=-1\r\n");
  o = ReadErpServiceOptions(ini.string());
  EXPECT_EQ(o.port, 12389);
  EXPECT_EQ(o.readTimeoutMs, 300000);
  EXPECT_EQ(o.idleTimeoutMs, 10000);
  EXPECT_EQ(o.maxConnections, 64);
  EXPECT_EQ(o.maxPerPeer, 8);
  EXPECT_EQ(o.bindAddress, "");

  // One address never gets every place of the service.
  WriteFile(ini, "[SETTING]\r\nerpmaxconn=4\r\nerpmaxpeer=10\r\n");
  o = ReadErpServiceOptions(ini.string());
  EXPECT_EQ(o.maxPerPeer, 3);
}

}  // namespace
}  // namespace erp_test
