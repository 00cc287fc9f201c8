// The programs Upgrade and Mendpost as real processes in a temporary copy of the program folder:
// the window-less check answering a caller window, and a whole update that replaces the updater
// itself through the self-replacer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Process.h"
#include "UpdateServer.h"
#include "UpdateUiSupport.h"
#include "XMLParse.h"

namespace {

using namespace updtest;
using Release = sim::UpdateServer::Release;

class UpdaterProcessTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    ASSERT_GT(server_.Start(), 0);
    for (const char* name : {"Upgrade", "Mendpost"}) {
      fs::copy_file(fs::path(TV_STAGE_APP) / name, app_ / name);
    }
    WriteFile(app_ / "Upgrade.xml", UpgradeXml(server_.BaseUrl(), "1.0.0", "Main.exe"));
    // A box the programs show is answered and written down instead of waiting for a click.
    setenv("TV_AUTOANSWER", (root_ / "boxes.txt").c_str(), 1);
  }
  void TearDown() override {
    for (int pid : children_) plat::TerminateProcessById(pid, 0);
    unsetenv("TV_AUTOANSWER");
    TempFolderTest::TearDown();
  }
  std::string Boxes() const { return ReadFile(root_ / "boxes.txt"); }
  int Start(const std::string& line) {
    int pid = plat::StartProgram((app_ / "Upgrade").string(), {line}, plat::ShowMode::Shown, app_);
    children_.push_back(pid);
    return pid;
  }
  bool Ended(int pid) {
    return WaitFor([&] { return !plat::ProcessExists(pid); }, 240000);
  }

  sim::UpdateServer server_;
  CallerWindow caller_;
  std::vector<int> children_;
};

TEST_F(UpdaterProcessTest, CheckModeTellsTheCallerTheNewerVersion) {
  Release release;
  release.version = "1.0.2";
  server_.Publish(release);
  const int pid = Start("action=CHECK;hwnd=" + std::to_string(caller_.Handle()));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor([&] { return !caller_.Notifications().empty(); }, 240000));
  auto note = caller_.Notifications()[0];
  EXPECT_EQ(note.wParam, 0);
  EXPECT_EQ(note.lParam, 16);
  ASSERT_TRUE(note.data.has_value());
  EXPECT_EQ(*note.data, std::string("1.0.2") + std::string(11, '\0'));
  EXPECT_TRUE(Ended(pid));
  EXPECT_EQ(server_.CountRequests("/FileList.xml"), 0);
  EXPECT_TRUE(fs::exists(app_ / "UP_TEMP" / "Version.xml"));
}

TEST_F(UpdaterProcessTest, CheckModeOfAnUpToDateInstallationAsksOnce) {
  Release release;
  release.version = "1.0.0";
  server_.Publish(release);
  const int pid = Start("action=check;hwnd=" + std::to_string(caller_.Handle()));
  ASSERT_TRUE(WaitFor([&] { return !caller_.Notifications().empty(); }, 240000));
  auto note = caller_.Notifications()[0];
  EXPECT_EQ(note.wParam, 0);
  EXPECT_EQ(note.lParam, 0);
  EXPECT_FALSE(note.data.has_value() && !note.data->empty());
  EXPECT_TRUE(Ended(pid));
  EXPECT_EQ(server_.CountRequests("/Version.xml"), 1);
}

TEST_F(UpdaterProcessTest, AnUpdateOfTheUpdaterGoesThroughTheSelfReplacer) {
  // New versions of both programs: the real programs with bytes appended, so that they differ
  // from the installed ones and still run.
  const std::string upgrade = ReadFile(app_ / "Upgrade") + "\n#new-upgrade-1.0.1";
  const std::string mendpost = ReadFile(app_ / "Mendpost") + "\n#new-mendpost-1.0.1";
  Release release;
  release.version = "1.0.1";
  release.files = {{"Upgrade.exe", "", upgrade, std::nullopt},
                   {"Mendpost.exe", "", mendpost, std::nullopt},
                   {"notes.txt", "docs", "新版本", std::nullopt}};
  server_.Publish(release);

  const std::string line = "action=auto;hwnd=" + std::to_string(caller_.Handle());
  ASSERT_GT(Start(line), 0);
  // The first updater hands over to Mendpost; the restarted updater finishes and reports.
  ASSERT_TRUE(WaitFor([&] { return !caller_.Notifications().empty(); }, 240000)) << Boxes();
  auto note = caller_.Notifications()[0];
  EXPECT_EQ(note.wParam, 1);
  ASSERT_TRUE(note.data.has_value());
  EXPECT_EQ(note.data->substr(0, 5), "1.0.1");

  EXPECT_EQ(ReadFile(app_ / "Upgrade"), upgrade);
  EXPECT_EQ(ReadFile(app_ / "Mendpost"), mendpost);
  EXPECT_EQ(ReadFile(app_ / "docs" / "notes.txt"), "新版本");
  upd::CXMLParse xml;
  EXPECT_EQ(xml.GetChildText(xml.Load(app_ / "Upgrade.xml", "info"), "version"), "1.0.1");
  EXPECT_TRUE(fs::is_empty(app_ / "UP_TEMP"));
  // Each package was fetched once: the restarted updater works from UP_TEMP.
  EXPECT_EQ(server_.CountRequests("/Upgrade.exe.zip"), 1);
  EXPECT_EQ(server_.CountRequests("/Version.xml"), 1);
}

// With the update server down, the staged updater tells the merchant why in its own words, and
// keeps the network library's wording for its log.
TEST_F(UpdaterProcessTest, AServerThatIsDownIsSaidInChinese) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);  // nothing listens there now
  WriteFile(app_ / "Upgrade.xml",
            UpgradeXml("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", "1.0.0", "Main.exe"));
  const int pid = Start("action=auto;hwnd=" + std::to_string(caller_.Handle()));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Ended(pid));
  const std::string shown = Boxes();
  EXPECT_NE(shown.find("无法连接更新服务器，请检查网络连接"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("connect"), std::string::npos) << shown;
}

}  // namespace
