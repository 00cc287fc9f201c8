// The ids that answer through the cloud client, over the socket against the cloud stand-in.
#include <string>
#include <vector>

#include "CloudServer.h"
#include "ErpTestSupport.h"
#include "InvoiceDocs.h"
#include "XmlProtocol.h"

namespace erp_test {
namespace {

class ErpCloudIds : public ErpTest {
 public:
  void SetUp() override {
    ErpTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_GT(cloud_.Start(), 0);
    cloud_.SetRequireToken(false);
    ctx_.m_requrl = cloud_.BaseUrl();
    ctx_.m_upurl = cloud_.UploadUrl();
    ctx_.m_version = "1.0.3027";
    SetCloudTimeouts({3000, 5000});
    Start();
  }
  void TearDown() override {
    cloud_.Stop();
    ErpTest::TearDown();
  }

  static std::string Reply(const std::string& id, int n, const std::string& e, const std::string& tail = {}) {
    return Gbk("<business><id>" + id + "</id><result>" + std::to_string(n) + "</result><errormsg>" + e + "</errormsg>" +
               tail + "</business>");
  }
  static std::string Coded(const std::string& text) {
    std::string coded = Base64Encode(text);
    coded.insert(coded.size() / 2, "\r\n");  // ERP programs break long Base64 texts
    return coded;
  }

  // An FPKJ result document of an issued invoice.
  std::string ResultDocument() const {
    return MakeFPKJResult(ctx_, "CL1",
                          "<fplxdm>026</fplxdm><fpdm>050003521100</fpdm><fphm>00000042</fphm><kprq>20240315101112</kprq>"
                          "<jym>J42</jym><returncode>0</returncode><returnmsg>开具成功</returnmsg>",
                          "", "");
  }

  sim::CloudServer cloud_;
};

TEST_F(ErpCloudIds, DZFPUploadSKPPostsTheDocumentAndDeletesItsFile) {
  const std::string document = "<REQUEST_COMMON_FPSC><FPQQLSH>CL1</FPQQLSH><BZ>上传</BZ></REQUEST_COMMON_FPSC>";
  // In the ERP program's own folder: yun_file holds invoice jobs, no upload of this id.
  const fs::path file = root_ / "client" / "CL1.txt";
  fs::create_directories(file.parent_path());
  WriteFile(file, "kept until the upload succeeds");
  const std::string request = "<filename>" + file.string() + "</filename><filedata>" + Coded(document) + "</filedata>";

  cloud_.ScriptUpload(sim::CloudServer::Raw("<RESPONSE><RETURNCODE>7</RETURNCODE><RETURNMSG>重复上传</RETURNMSG></RESPONSE>"));
  EXPECT_EQ(Ask(Request("DZFPUpload_SKP", request)), Reply("DZFPUpload_SKP", 7, "重复上传"));
  EXPECT_TRUE(fs::exists(file));

  EXPECT_EQ(Ask(Request("DZFPUpload_SKP", request)), Reply("DZFPUpload_SKP", 0, ""));
  EXPECT_FALSE(fs::exists(file));
  const auto uploads = cloud_.Requests("/upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads.back().document, document);
}

// The document's file as the ERP program names and writes it: any name of a regular file, in
// UTF-8 or GBK; a missing file or one that holds no text in either encoding is said so plainly;
// links and what is no regular file are refused. Nothing is sent for a refused or unread file,
// and the file goes only after the cloud took the document.
TEST_F(ErpCloudIds, DocumentFilesTheErpProgramNames) {
  // Three Chinese characters: in UTF-8 they have no GBK reading.
  const std::string document = ResultDocument() + "<!-- 三号桌 -->";
  const fs::path folder = root_ / "docs";
  fs::create_directories(folder);
  const fs::path target = root_ / "target.txt";
  WriteFile(target, Gbk(document));
  fs::create_symlink(target, root_ / "link.txt");

  struct Case {
    std::string name;
    fs::path path;
    std::string bytes;  // written before each request, unless "-"
    std::string error;  // "" when the document is sent
  };
  const std::string missing = (root_ / "nothere").string();
  const std::string notText = (root_ / "binary.txt").string();
  const std::vector<Case> cases = {
      {"no extension, blanks and Chinese", root_ / "上传 文档 一", Gbk(document), ""},
      {"UTF-8 without byte-order mark", root_ / "utf8.xml", document, ""},
      {"GBK", root_ / "gbk.txt", Gbk(document), ""},
      {"missing", missing, "-", "文件名： " + missing + " ,不存在或者为空"},
      {"neither GBK nor UTF-8", notText, "<returncode>0</returncode>\xff\xfe\x81", "文件名： " + notText + " ,不是GBK或UTF-8文本"},
      {"folder", folder, "-", "文件名无效：" + folder.string() + " ,不是普通文件"},
      {"symbolic link", root_ / "link.txt", "-", "文件名无效：" + (root_ / "link.txt").string() + " ,是符号链接"},
  };
  for (const std::string id : {"PushDzfpData", "DZFPUpload_SKP"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(id + ": " + c.name);
      if (c.bytes != "-") WriteFile(c.path, c.bytes);
      cloud_.ClearRequests();
      const auto reply = Ask(Request(id, "<filename>" + c.path.string() + "</filename><filedata></filedata>"));
      const auto sent = cloud_.Requests(id == "PushDzfpData" ? "pushInvoiceData" : "/upload");
      if (c.error.empty()) {
        EXPECT_EQ(reply, Reply(id, 0, ""));
        ASSERT_EQ(sent.size(), 1u);
        // The file's text as UTF-8, whichever encoding the file had: lines ended by CR LF, which the
        // upload post trims.
        if (id == "PushDzfpData")
          EXPECT_EQ(Base64Decode(sent[0].Data("INVOICE")), document + "\r\n");
        else
          EXPECT_EQ(sent[0].document, document);
        EXPECT_FALSE(fs::exists(c.path));
      } else {
        EXPECT_EQ(reply, Reply(id, -1, c.error));
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(fs::exists(c.path), c.bytes != "-" || c.path != missing);
      }
    }
  }
  EXPECT_TRUE(fs::is_symlink(root_ / "link.txt"));
  EXPECT_EQ(ReadFile(target), Gbk(document));
}

TEST_F(ErpCloudIds, GenPDFUrlAnswersBothAddresses) {
  const std::string data = ResultDocument();
  EXPECT_EQ(Ask(Request("GenPDFUrl", "<data>" + Coded(data) + "</data>")),
            Reply("GenPDFUrl", 0, "",
                  "<pdfurl>" + cloud_.BaseUrl() + "/pdf/05000352110000000042.pdf</pdfurl><spurl>" + cloud_.BaseUrl() +
                      "/sp/05000352110000000042</spurl>"));
  const auto sent = cloud_.Requests("genpdfurl");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Data("FPHM"), "00000042");

  cloud_.Script("genpdfurl", sim::CloudServer::Code(3001, "发票不存在"));
  EXPECT_EQ(Ask(Request("GenPDFUrl", "<data>" + Coded(data) + "</data>")),
            Reply("GenPDFUrl", 3001, "发票不存在", "<pdfurl></pdfurl><spurl></spurl>"));

  // A data element that is no Base64 of text: the dispatcher fails, the preset reply answers.
  EXPECT_EQ(Ask(Request("GenPDFUrl", "<data>%%%%</data>")), Gbk("ERR:(-1)未知错误"));
  EXPECT_EQ(cloud_.Requests("genpdfurl").size(), 2u);
  EXPECT_FALSE(ctx_.m_busy);
}

TEST_F(ErpCloudIds, PushDzfpDataPushesTheResultDocument) {
  const std::string data = ResultDocument();
  EXPECT_EQ(Ask(Request("PushDzfpData", "<filename></filename><filedata>" + Coded(data) + "</filedata>")),
            Reply("PushDzfpData", 0, ""));
  const auto pushed = cloud_.Requests("pushInvoiceData");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].Data("CODE"), "0");
  EXPECT_EQ(pushed[0].Data("MSG"), "开具成功");
  EXPECT_EQ(Base64Decode(pushed[0].Data("INVOICE")), data);

  cloud_.Script("pushInvoiceData", sim::CloudServer::Code(2002, "推送失败"));
  EXPECT_EQ(Ask(Request("PushDzfpData", "<filename></filename><filedata>" + Coded(data) + "</filedata>")),
            Reply("PushDzfpData", 2002, "推送失败"));
}

}  // namespace
}  // namespace erp_test
