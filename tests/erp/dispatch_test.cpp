// The dispatcher and the window's request handling without the socket: the preset reply and the
// busy flag, the plain tag search of requests, coded elements and the file names an ERP request may
// hand on.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common.h"
#include "ErpTestSupport.h"
#include "NamedMutex.h"

#include <fstream>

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

// Every file an ERP request may name, and what becomes of it: the program's own files, files in
// the wrong job folder, and what is no plain file (a link, a folder, a pipe, a device, a second
// name, a sparse giant) are refused with a reply that says so and left exactly as they were; the
// disk is never asked and nothing is sent. The ERP program's own job files are issued.
TEST_F(ErpDispatch, NamedFilesOfTheInstallationOrNoPlainFileAreRefusedAndLeftAlone) {
  const ErpPeer kSelf = ::geteuid();  // the ERP program runs as this program's user
  const fs::path client = root_ / "client";
  fs::create_directories(client);
  const fs::path ledger = fs::path(ctx_.m_dataPath) / "issued.ledger";
  WriteFile(ledger, "");  // no line yet (a line that does not read would hold every issue)
  WriteFile(fs::path(ctx_.m_appPath) / "Tollvane.INI", "[SETTING]\r\n");
  WriteFile(fs::path(ctx_.m_appPath) / "Tollvane.INI.lock", "");
  WriteFile(fs::path(ctx_.m_skFilePath) / "S1.sk", "<nRet>0</nRet>");
  WriteFile(fs::path(ctx_.m_uploadCloudPath) / "C1.txt", JobContent(FixtureRequest("C1")));
  WriteFile(fs::path(ctx_.m_yunFilePath) / ".Y1.txt.tmp1_0", JobContent(FixtureRequest("Y1")));
  const fs::path lock = plat::RuntimeDir() / "instance.lock";
  WriteFile(lock, "");
  WriteFile(client / "empty.lock", "");
  fs::create_directories(client / "dir.txt");
  fs::create_symlink(ledger, client / "link.txt");
  fs::create_symlink("/dev/zero", client / "zero.txt");
  fs::create_hard_link(ledger, client / "second.txt");
  ASSERT_EQ(::mkfifo((client / "pipe.txt").c_str(), 0600), 0);
  {
    std::ofstream big(client / "big.txt", std::ios::binary);
    big.seekp((1LL << 30) - 1);
    big.put('x');
  }

  struct Case {
    fs::path path;
    std::string why;  // in the reply's error text
  };
  const std::string own = "是本程序自己的文件";
  const std::vector<Case> cases = {
      {ctx_.m_dataPath + "data3.db", own},
      {ledger, "有多个文件名"},  // the hard link below gives it a second name
      {fs::path(ctx_.m_appPath) / "Tollvane.INI", own},
      {fs::path(ctx_.m_appPath) / "Tollvane.INI.lock", own},
      {fs::path(ctx_.m_skFilePath) / "S1.sk", own},
      {fs::path(ctx_.m_uploadCloudPath) / "C1.txt", own},  // a job of another folder (PushDzfpData's own)
      {fs::path(ctx_.m_yunFilePath) / ".Y1.txt.tmp1_0", own},
      {lock, own},
      {client / "empty.lock", "开具文件为空"},
      {client / "dir.txt", "不是普通文件"},
      {client / "link.txt", "是符号链接"},
      {client / "zero.txt", "是符号链接"},
      {"/dev/zero", "不是普通文件"},
      {client / "second.txt", "有多个文件名"},
      {client / "pipe.txt", "不是普通文件"},
      {client / "big.txt", "超过"},
      {"/proc/self/environ", "是系统文件"},  // a regular file of size 0 that reads the environment
  };
  auto snapshot = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("missing");
    return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mode) + "/" +
           std::to_string(st.st_mtim.tv_nsec);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const std::string before = snapshot(c.path);
    std::string reply;
    const int n = DispatchErpRequest(ctx_, "<business><id>filekp</id><filename>" + c.path.string() +
                                               "</filename></business>", reply, {}, nullptr, kSelf);
    EXPECT_EQ(n, -1);
    EXPECT_NE(reply.find(c.why), std::string::npos) << reply;
    EXPECT_EQ(snapshot(c.path), before);
    // The cloud ids refuse the same files before anything is sent (no cloud runs here: a send
    // would answer a network error instead).
    if (c.why == "开具文件为空" || c.path.parent_path() == fs::path(ctx_.m_uploadCloudPath).parent_path()) continue;
    for (const std::string id : {"PushDzfpData", "DZFPUpload_SKP"}) {
      const std::string request = "<business><id>" + id + "</id><filename>" + c.path.string() +
                                  "</filename><filedata>" + Base64Encode("<returncode>0</returncode>") +
                                  "</filedata></business>";
      EXPECT_EQ(DispatchErpRequest(ctx_, request, reply, {}, nullptr, kSelf), -1) << id;
      EXPECT_NE(reply.find(c.why), std::string::npos) << id << reply;
      EXPECT_EQ(snapshot(c.path), before) << id;
    }
  }
  EXPECT_EQ(Calls("FPKJ"), 0);
  EXPECT_TRUE(fs::exists(fs::path(ctx_.m_uploadCloudPath) / "C1.txt"));

  // The ERP program's own job files, and jobs of the id's own folder, are issued and consumed.
  const fs::path mine = client / "M1.txt";
  WriteFile(mine, JobContent(FixtureRequest("M1")));
  const fs::path queued = Job("Q1");
  for (const fs::path& job : {mine, queued}) {
    std::string reply;
    EXPECT_EQ(DispatchErpRequest(ctx_, "<business><id>filekp</id><filename>" + job.string() + "</filename></business>",
                                 reply, {}, nullptr, kSelf), 0) << reply;
    EXPECT_FALSE(fs::exists(job));
  }
  // An empty job file is consumed as an empty job, as before.
  const fs::path empty = client / "E1.txt";
  WriteFile(empty, "");
  std::string reply;
  EXPECT_EQ(DispatchErpRequest(ctx_, "<business><id>filekp</id><filename>" + empty.string() + "</filename></business>",
                               reply, {}, nullptr, kSelf), -1);
  EXPECT_NE(reply.find("接受到的开票文件为空"), std::string::npos) << reply;
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(fs::path(ctx_.m_uploadCloudPath) / "E1.txt"));
}

// A sender whose account cannot be told (another machine) may name only the job folder of its id,
// and there only jobs of the program's own user; everything else is refused and left alone.
TEST_F(ErpDispatch, ASenderThatCannotBeToldMayNameOnlyTheJobFolderOfItsId) {
  const fs::path client = root_ / "client";
  fs::create_directories(client);
  const fs::path own = client / "U1.txt";
  WriteFile(own, JobContent(FixtureRequest("U1")));
  const fs::path queued = Job("U2");
  const fs::path upload = fs::path(ctx_.m_dzfpUploadPath) / "U3.txt";
  WriteFile(upload, "<REQUEST_COMMON_FPSC><FPQQLSH>U3</FPQQLSH></REQUEST_COMMON_FPSC>");
  struct Case {
    std::string id;
    fs::path path;
    std::string why;
  };
  std::vector<Case> cases = {{"filekp", own, "发送方的账户无法确定"},
                             {"PushDzfpData", own, "发送方的账户无法确定"},
                             {"DZFPUpload_SKP", own, "发送方的账户无法确定"},
                             {"PushDzfpData", queued, "是本程序自己的文件"},  // the job folder of another id
                             {"filekp", upload, "是本程序自己的文件"}};
  if (::geteuid() == 0) {
    const fs::path foreign = Job("U4");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({"filekp", foreign, "不属于本程序的用户"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.path.string());
    const std::string before = ReadFile(c.path);
    std::string reply;
    const std::string request = "<business><id>" + c.id + "</id><filename>" + c.path.string() + "</filename></business>";
    EXPECT_EQ(DispatchErpRequest(ctx_, request, reply, {}, nullptr, std::nullopt), -1);
    EXPECT_NE(reply.find("文件名无效：" + c.path.string() + " ," + c.why), std::string::npos) << reply;
    EXPECT_EQ(ReadFile(c.path), before);
  }
  EXPECT_EQ(Calls("FPKJ"), 0);
  // The program's own job in the id's folder is issued and consumed.
  std::string reply;
  EXPECT_EQ(DispatchErpRequest(ctx_, "<business><id>filekp</id><filename>" + queued.string() + "</filename></business>",
                               reply, {}, nullptr, std::nullopt),
            0)
      << reply;
  EXPECT_FALSE(fs::exists(queued));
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
  EXPECT_EQ(o.bindAddress, "127.0.0.1");  // loopback unless the setting names an address

  // One address never gets every place of the service.
  WriteFile(ini, "[SETTING]\r\nerpmaxconn=4\r\nerpmaxpeer=10\r\n");
  o = ReadErpServiceOptions(ini.string());
  EXPECT_EQ(o.maxPerPeer, 3);
}

}  // namespace
}  // namespace erp_test
