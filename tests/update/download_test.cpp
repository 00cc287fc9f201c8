// Downloads from the update server stand-in on loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "HttpDownLoad.h"
#include "UpdateServer.h"
#include "UpdateTestSupport.h"

namespace {

using namespace updtest;
using Fault = sim::UpdateServer::Fault;

// A progress bar that only records what it was told.
struct RecordingProgress : upd::IUpdateProgress {
  // The shown flag, every position passed to SetPos, and the number of pump calls.
  bool shown = false;
  std::vector<int> positions;
  int pumps = 0;
  bool IsShown() const override { return shown; }
  void ShowProgress() override { shown = true; }
  void HideProgress() override { shown = false; }
  void SetLabel(const std::string&) override {}
  void SetRange(int, int) override {}
  void SetPos(int pos) override { positions.push_back(pos); }
  void PumpMessages() override { ++pumps; }
};

class DownloadTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    ASSERT_GT(server_.Start(), 0);
    // The body is 10000 numbered lines: 70 + 720 + 8100 + 90000 = 98890 bytes.
    for (int i = 0; i < 10000; ++i) body_ += "line " + std::to_string(i) + "\n";
    server_.SetFile("/pkg/file.bin", body_);
  }
  std::string Url(const std::string& path) const { return server_.BaseUrl() + path; }

  sim::UpdateServer server_;
  std::string body_;
  upd::CHttpDownLoad download_;
};

TEST_F(DownloadTest, StoresTheWholeBodyWithProgressAndNoCache) {
  // The old file is longer than the body. An exact match afterwards shows that no tail of it
  // remains.
  WriteFile(root_ / "out.bin", std::string(200000, 'x'));  // replaced, not overwritten in place
  RecordingProgress progress;
  ASSERT_TRUE(download_.Download(Url("pkg/file.bin"), root_ / "out.bin", &progress)) << download_.GetError();
  EXPECT_EQ(ReadFile(root_ / "out.bin"), body_);
  ASSERT_FALSE(progress.positions.empty());
  EXPECT_EQ(progress.positions.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.positions.begin(), progress.positions.end()));
  // At least one pump per 2048 bytes received: 98890 / 2048 gives 48.
  EXPECT_GE(progress.pumps, static_cast<int>(body_.size() / 2048));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // Header names are looked up in lower case.
  EXPECT_EQ(requests[0].headers["cache-control"], "no-cache");
}

TEST_F(DownloadTest, NotFoundCreatesNoFile) {
  // A 404 fails with a message naming the server path and leaves no file behind.
  EXPECT_FALSE(download_.Download(Url("pkg/missing.zip"), root_ / "m.zip", nullptr));
  EXPECT_EQ(download_.GetError(), "远程文件不存在:/pkg/missing.zip");
  EXPECT_FALSE(fs::exists(root_ / "m.zip"));
}

TEST_F(DownloadTest, AnErrorPageIsStoredAsTheFile) {
  // Any other error status is not a failure: the error page is stored as the file, and later
  // checks such as unpacking must catch it.
  server_.SetFault("/pkg/file.bin", Fault::Status(500));
  ASSERT_TRUE(download_.Download(Url("pkg/file.bin"), root_ / "e.bin", nullptr));
  EXPECT_NE(ReadFile(root_ / "e.bin").find("error 500"), std::string::npos);
}

TEST_F(DownloadTest, WithoutLengthTheBodyArrivesAndTheBarStaysStill) {
  // With no length announced, no percentage can be computed, but messages are still pumped while
  // the body arrives.
  server_.SetFault("/pkg/file.bin", Fault::Chunked());
  RecordingProgress progress;
  ASSERT_TRUE(download_.Download(Url("pkg/file.bin"), root_ / "c.bin", &progress)) << download_.GetError();
  EXPECT_EQ(ReadFile(root_ / "c.bin"), body_);
  EXPECT_TRUE(progress.positions.empty());
  EXPECT_GT(progress.pumps, 0);
}

// The merchant reads the error in the updater's box: in the program's own words, never the
// network library's English.
TEST_F(DownloadTest, ACutBodyFailsInTheProgramsWords) {
  // The connection is cut after 5000 of the 98890 bytes.
  server_.SetFault("/pkg/file.bin", Fault::Truncate(5000));
  EXPECT_FALSE(download_.Download(Url("pkg/file.bin"), root_ / "t.bin", nullptr));
  EXPECT_EQ(download_.GetError(), "与更新服务器的连接中断，文件没有下载完整");
}

TEST_F(DownloadTest, ASlowServerStillDelivers) {
  server_.SetFault("/pkg/file.bin", Fault::Delay(std::chrono::milliseconds(300)));
  ASSERT_TRUE(download_.Download(Url("pkg/file.bin"), root_ / "s.bin", nullptr)) << download_.GetError();
  EXPECT_EQ(ReadFile(root_ / "s.bin"), body_);
}

TEST_F(DownloadTest, OnlyPlainHttpAddressesAreAccepted) {
  const std::string port = std::to_string(server_.Port());
  for (std::string url : {"https://127.0.0.1:" + port + "/pkg/file.bin", "ftp://127.0.0.1:" + port + "/pkg/file.bin",
                          "127.0.0.1:" + port + "/pkg/file.bin", std::string("http://"), std::string("nonsense")}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(download_.Download(url, root_ / "h.bin", nullptr));
    EXPECT_EQ(download_.GetError(), "错误的URL格式");
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(fs::exists(root_ / "h.bin"));
}

TEST_F(DownloadTest, AnUnreachableServerIsSaidInTheProgramsWords) {
  const std::string url = Url("pkg/file.bin");
  // The URL is built first so it names the port; after Stop nothing listens there.
  server_.Stop();
  EXPECT_FALSE(download_.Download(url, root_ / "u.bin", nullptr));
  EXPECT_EQ(download_.GetError(), "无法连接更新服务器，请检查网络连接");
}

TEST_F(DownloadTest, AFullDiskIsSaidInTheProgramsWords) {
  // The file-size limit fails the write as a full disk does (EFBIG), with the signal ignored as
  // the updater ignores it.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // The limit is read so it can be restored; 20000 bytes is well below the 98890-byte body, so a
  // write fails partway.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 20000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool ok = download_.Download(Url("pkg/file.bin"), root_ / "full.bin", nullptr);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(ok);
  EXPECT_EQ(download_.GetError(), "磁盘空间不足，写入本地文件发生错误");
}

TEST_F(DownloadTest, AFileThatCannotBeCreatedIsReported) {
  // Missing parent folders are not created by the download.
  EXPECT_FALSE(download_.Download(Url("pkg/file.bin"), root_ / "no" / "such" / "folder.bin", nullptr));
  EXPECT_EQ(download_.GetError(), "创建本地文件发生错误");
}

TEST_F(DownloadTest, TheServerServesAFolderButNothingAboveIt) {
  WriteFile(root_ / "site" / "Version.xml", "<info><version>2.0.0</version></info>");
  WriteFile(root_ / "secret.txt", "outside");
  server_.ServeFolder(root_ / "site");
  // Files are served from the site folder only. The percent-encoded ".." is refused just like the
  // plain one, so secret.txt is never written.
  ASSERT_TRUE(download_.Download(Url("/Version.xml"), root_ / "v.xml", nullptr));  // doubled "/" joined
  EXPECT_EQ(ReadFile(root_ / "v.xml"), "<info><version>2.0.0</version></info>");
  EXPECT_FALSE(download_.Download(Url("%2e%2e/secret.txt"), root_ / "s.txt", nullptr));
  EXPECT_FALSE(download_.Download(Url("../secret.txt"), root_ / "s.txt", nullptr));
  EXPECT_FALSE(fs::exists(root_ / "s.txt"));
}

}  // namespace
