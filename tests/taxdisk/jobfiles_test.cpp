// Job files: content and folder per kind, replacement, GBK on disk, refused names, and readers that
// never see a half-written file.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BrMakeDZFPSKP.h"
#include "Gbk.h"
#include "InvoiceDocs.h"
#include "JobFiles.h"
#include "TdkTestSupport.h"

namespace tdk_test {
namespace {

using JobFilesTest = TaxdiskTest;

TEST_F(JobFilesTest, EachKindWritesItsFolder) {
  const std::string answer = Data("fpkj_answer.xml");
  const std::string request = Data("golden_fpkj_request.txt");
  struct Case {
    int kind;
    std::string folder, expected;
  };
  const std::vector<Case> cases = {
      {kJobUpload, ctx_.m_dzfpUploadPath, GetData_DZFPUpLoad(ctx_, request, answer, "")},
      {kJobUploadCloud, ctx_.m_uploadCloudPath, answer},
      {kJobGenCloud, ctx_.m_genCloudPath, answer},
      {kJobYunFile, ctx_.m_yunFilePath, request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(SaveSuccessFile(ctx_, request, answer, "123", c.kind), 0);
    const std::string bytes = ReadFile(fs::path(c.folder) / "123.txt");
    EXPECT_EQ(bytes, plat::Utf8ToGbk(c.expected) + "\r\n");  // GBK on disk
    EXPECT_EQ(Files(c.folder), std::vector<std::string>{"123.txt"});
  }
  // Kind 2 has empty channel identifiers.
  EXPECT_NE(ReadFile(fs::path(ctx_.m_dzfpUploadPath) / "123.txt").find("<WX_OPENID></WX_OPENID>"), std::string::npos);
  EXPECT_NE(DayLog().find("创建文件成功！hd:" + ctx_.m_uploadCloudPath + "123.txt"), std::string::npos);
}

TEST_F(JobFilesTest, ReplacementEmptyContentAndFailures) {
  EXPECT_EQ(SaveSuccessFile(ctx_, "", "first", "S1", kJobUploadCloud), 0);
  EXPECT_EQ(SaveSuccessFile(ctx_, "", "second", "S1", kJobUploadCloud), 0);
  EXPECT_EQ(ReadFile(fs::path(ctx_.m_uploadCloudPath) / "S1.txt"), "second\r\n");

  EXPECT_EQ(SaveSuccessFile(ctx_, "", "", "S2", kJobUploadCloud), 0);
  EXPECT_TRUE(fs::exists(fs::path(ctx_.m_uploadCloudPath) / "S2.txt"));
  EXPECT_EQ(ReadFile(fs::path(ctx_.m_uploadCloudPath) / "S2.txt"), "");
  EXPECT_NE(DayLog().find("创建文件成功！hd:" + ctx_.m_uploadCloudPath + "S2.txt"), std::string::npos);

  // The folders are not made here.
  ctx_.m_genCloudPath = (root_ / "nowhere").string() + "/";
  EXPECT_EQ(SaveSuccessFile(ctx_, "", "x", "S3", kJobGenCloud), -1);
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  EXPECT_NE(DayLog().find("创建文件失败,hd:-1," + ctx_.m_genCloudPath + "S3.txt"), std::string::npos);

  // Outside text naming a file never leaves its folder.
  for (const std::string& serial : std::vector<std::string>{"../S4", "a/b", "..", std::string("x\0y", 3)}) {
    EXPECT_EQ(SaveSuccessFile(ctx_, "", "x", serial, kJobUploadCloud), -1) << serial;
  }
  EXPECT_FALSE(fs::exists(fs::path(ctx_.m_uploadCloudPath).parent_path() / "S4.txt"));
  // Text without a GBK form is refused, not written garbled.
  EXPECT_EQ(SaveSuccessFile(ctx_, "", "😀", "S5", kJobUploadCloud), -1);
  EXPECT_FALSE(fs::exists(fs::path(ctx_.m_uploadCloudPath) / "S5.txt"));
  // No temporary file is left behind.
  for (const auto& name : Files(ctx_.m_uploadCloudPath)) EXPECT_NE(name[0], '.') << name;
}

// A reader scanning the folder sees either the old or the new content, never a part of it.
TEST_F(JobFilesTest, ReadersNeverSeeAHalfWrittenFile) {
  const std::string a(200000, 'a');
  const std::string b(300000, 'b');
  const fs::path file = fs::path(ctx_.m_uploadCloudPath) / "R1.txt";
  ASSERT_EQ(SaveSuccessFile(ctx_, "", a, "R1", kJobUploadCloud), 0);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      for (const auto& name : Files(ctx_.m_uploadCloudPath)) {
        if (name != "R1.txt") continue;
        const std::string content = ReadFile(file);
        if (content != a + "\r\n" && content != b + "\r\n") ++bad;
        ++reads;
      }
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_EQ(SaveSuccessFile(ctx_, "", (i % 2) ? a : b, "R1", kJobUploadCloud), 0);
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
}

// A job set aside where the file system refuses a rename that never replaces, stopped between the
// link and the unlink, lies under its name and in yun_file/bad. The issuer finishes that set-aside:
// the job leaves yun_file, nothing is reported again, the disk is not asked. A second name the
// program did not give stays, and so does the job (refused for its several names).
TEST_F(JobFilesTest, ASetAsideStoppedHalfwayIsFinishedAndNothingElse) {
  struct Case {
    const char* name;
    std::string second;  // the job's other name, relative to yun_file ("" for a copy in bad/)
    bool third;          // a third name beside it
    bool finished;
  };
  const std::vector<Case> cases = {
      {"own name", "bad/J1.txt", false, true},
      {"stamped name", "bad/J2.txt.20240315101112_1", false, true},
      {"three names", "bad/J3.txt", true, false},
      {"another name in bad", "bad/other.txt", false, false},
      {"a stamp of another form", "bad/J5.txt.2024_1", false, false},
      {"a name beside it", "J6.copy.txt", false, false},
      {"a copy, not a link (the same bytes: reported already)", "", false, true},
  };
  BrMakeDZFPSKP maker(ctx_);
  fs::create_directories(YunFile("bad"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = "J" + std::to_string(++n) + ".txt";
    const std::string content = "<data></data>\r\n";
    WriteFile(YunFile(job), content);
    if (c.second.empty()) WriteFile(YunFile("bad") / job, content);
    else fs::create_hard_link(YunFile(job), YunFile(c.second));
    if (c.third) fs::create_hard_link(YunFile(job), root_ / ("third" + job));
    EXPECT_EQ(maker.IssueFromFile(YunFile(job).string(), true), -1);
    EXPECT_EQ(fs::exists(YunFile(job)), !c.finished);
    if (!c.second.empty()) EXPECT_EQ(ReadFile(YunFile(c.second)), content);
    EXPECT_FALSE(fs::exists(fs::path(ctx_.m_uploadCloudPath) / job)) << "reported again";
  }
  EXPECT_EQ(Calls("FPKJ"), 0);
}

}  // namespace
}  // namespace tdk_test
