// The engine's steps against the update server stand-in: description, downloads with their
// checks, installation and update scripts, in a temporary program folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "UpdateEngine.h"
#include "UpdateFiles.h"
#include "UpdateServer.h"
#include "UpdateTestSupport.h"

namespace {

using namespace updtest;
using Fault = sim::UpdateServer::Fault;
using Release = sim::UpdateServer::Release;
using upd::CUpdateEngine;

// The installed version is 1.0.0 with main program Tollvane.exe. The release lists three files
// that land as Tollvane, lib/liba.so and docs/zh/readme.txt.
class EngineTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    ASSERT_GT(server_.Start(), 0);
    WriteFile(app_ / "Upgrade.xml", UpgradeXml(server_.BaseUrl(), "1.0.0", "Tollvane.exe"));
    WriteFile(app_ / "Tollvane", "old main program");
    WriteFile(app_ / "Upgrade", "updater itself");
    release_.version = "1.0.1";
    // Folders are given with and without a trailing backslash; both forms must work.
    release_.files = {{"Tollvane.exe", "", "#!/bin/sh\necho new main\n", std::nullopt},
                      {"a.dll", "lib", "library bytes", std::nullopt},
                      {"readme.txt", "docs\\zh\\", "说明", std::nullopt}};
  }
  // This helper returns a value, so it uses EXPECT rather than ASSERT. Callers still get an engine
  // when the fetch fails.
  std::unique_ptr<CUpdateEngine> Fetched() {
    server_.Publish(release_);
    auto engine = std::make_unique<CUpdateEngine>(app_, "Upgrade");
    EXPECT_EQ(engine->FetchUpdateInfo(), 1) << engine->GetMessage();
    return engine;
  }
  fs::path Temp() const { return app_ / "UP_TEMP"; }

  sim::UpdateServer server_;
  Release release_;
};

TEST_F(EngineTest, FetchReadsVersionAndListFromTheServer) {
  // The prefix places the list under /v2/. BaseUrl gains the trailing "/", and the restart program
  // comes from the release, not from Upgrade.xml.
  release_.prefix = "v2/";
  release_.url = server_.BaseUrl() + "v2";
  release_.exename = "Other.exe";
  auto engine = Fetched();
  EXPECT_EQ(engine->ServerVersion(), "1.0.1");
  EXPECT_EQ(engine->VersionComparison(), 3);
  EXPECT_EQ(engine->BaseUrl(), server_.BaseUrl() + "v2/");
  EXPECT_EQ(engine->RestartProgram(), "Other.exe");
  EXPECT_EQ(engine->FileList().size(), 3u);
  EXPECT_EQ(server_.CountRequests("/v2/FileList.xml"), 1);
  // Both description files are kept in UP_TEMP, where the run after self-replacement reads them.
  EXPECT_TRUE(fs::exists(Temp() / "Version.xml"));
  EXPECT_TRUE(fs::exists(Temp() / "FileList.xml"));
}

TEST_F(EngineTest, FetchFailures) {
  CUpdateEngine noConfig(root_ / "nowhere", "Upgrade");
  // A folder without Upgrade.xml gives -9 and a message naming the file.
  EXPECT_EQ(noConfig.GetServerVersion(), -9);
  EXPECT_EQ(noConfig.GetMessage(), "读取本地配置文件\"Upgrade.xml\"发生错误");

  CUpdateEngine engine(app_, "Upgrade");
  EXPECT_EQ(engine.FetchUpdateInfo(), 0);  // nothing published yet
  EXPECT_EQ(engine.GetMessage(), "远程文件不存在:/Version.xml");

  release_.version = "1.0.0";
  server_.Publish(release_);
  // An equal version gives -8 and stops before the file list is requested.
  EXPECT_EQ(engine.FetchUpdateInfo(), -8);
  EXPECT_EQ(server_.CountRequests("/FileList.xml"), 0);

  release_.version = "1.1.0";
  server_.Publish(release_);
  server_.RemoveFile("/FileList.xml");
  // A newer version whose list is missing fails with 0 and the list's path.
  EXPECT_EQ(engine.FetchUpdateInfo(), 0);
  EXPECT_EQ(engine.GetMessage(), "远程文件不存在:/FileList.xml");
}

TEST_F(EngineTest, DownloadAllUnpacksChecksAndSkipsWhatIsAlreadyThere) {
  auto engine = Fetched();
  ASSERT_EQ(engine->DownloadAll(), 1) << engine->GetMessage();
  for (const auto& f : release_.files) {
    // TempPath maps a list entry to its UP_TEMP location with local names, such as a.dll in lib
    // becoming UP_TEMP/lib/liba.so.
    upd::TFileInfo e{f.name, "", f.path, ""};
    const fs::path tmp = engine->TempPath(e);
    EXPECT_EQ(ReadFile(tmp), f.content) << tmp;
    fs::path pkg = tmp;
    pkg += ".zip";
    // Each package is removed once it has been unpacked.
    EXPECT_FALSE(fs::exists(pkg));
  }
  EXPECT_TRUE(fs::exists(Temp() / "lib" / "liba.so"));
  EXPECT_EQ(ReadFile(app_ / "Tollvane"), "old main program");  // nothing installed yet

  // A second run finds everything in UP_TEMP and downloads nothing.
  server_.ClearRequests();
  auto again = Fetched();
  ASSERT_EQ(again->DownloadAll(), 1);
  // Everything already in UP_TEMP is reused, so the two description files are the only requests.
  EXPECT_EQ(server_.Requests().size(), 2u);  // Version.xml and FileList.xml only

  // A file already installed with the listed MD5 is not downloaded either.
  fs::remove_all(Temp());
  // An installed lib/liba.so whose bytes match the listed MD5 is skipped. Tollvane differs, so it
  // is fetched.
  WriteFile(app_ / "lib" / "liba.so", "library bytes");
  server_.ClearRequests();
  auto third = Fetched();
  ASSERT_EQ(third->DownloadAll(), 1);
  EXPECT_EQ(server_.CountRequests("/lib/a.dll.zip"), 0);
  EXPECT_EQ(server_.CountRequests("/Tollvane.exe.zip"), 1);
}

TEST_F(EngineTest, DownloadAllRefusesWhatDoesNotMatch) {
  struct Case {
    const char* name;
    std::function<void(Release&, sim::UpdateServer&)> arrange;
    const char* messageStart;
  };
  // The correct hash and its upper-case copy. The copy still fails, showing that the comparison is
  // exact text.
  const std::string realMd = sim::UpdateServer::Md5("library bytes");
  std::string upper = realMd;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Bad hashes (zeros, upper case, empty) fail the check. An error page fails at unpacking, a 404
  // fails as a download naming the path, and a cut body fails as a download.
  const Case cases[] = {
      {"wrong md", [](Release& r, sim::UpdateServer&) { r.files[1].md = std::string(32, '0'); }, "文件a.dll校验失败"},
      {"upper-case md", [upper](Release& r, sim::UpdateServer&) { r.files[1].md = upper; }, "文件a.dll校验失败"},
      {"empty md", [](Release& r, sim::UpdateServer&) { r.files[1].md = ""; }, "文件a.dll校验失败"},
      {"error page", [](Release&, sim::UpdateServer& s) { s.SetFault("/lib/a.dll.zip", Fault::Status(500)); },
       "解压文件a.dll失败，可能是文件未下载完成。"},
      {"missing package", [](Release&, sim::UpdateServer& s) { s.SetFault("/lib/a.dll.zip", Fault::Status(404)); },
       "下载文件a.dll发生错误：\r\n远程文件不存在:/lib/a.dll.zip"},
      {"cut body", [](Release&, sim::UpdateServer& s) { s.SetFault("/lib/a.dll.zip", Fault::Truncate(6)); },
       "下载文件a.dll发生错误：\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Temp());
    server_.ClearFaults();
    // Each case changes a copy, so release_ stays unchanged for the next case and for the code
    // after the loop.
    Release release = release_;
    c.arrange(release, server_);
    server_.Publish(release);
    CUpdateEngine engine(app_, "Upgrade");
    ASSERT_EQ(engine.FetchUpdateInfo(), 1);
    EXPECT_EQ(engine.DownloadAll(), 0);
    EXPECT_EQ(engine.GetMessage().rfind(c.messageStart, 0), 0u) << engine.GetMessage();
    // a.dll is second in the list: the first entry stays in UP_TEMP, and the third is never
    // fetched.
    EXPECT_TRUE(fs::exists(Temp() / "Tollvane"));  // entries before the failure stay
    EXPECT_FALSE(fs::exists(Temp() / "docs"));      // the failure ends the downloads
  }
  // The check shows the expected and the computed text side by side.
  fs::remove_all(Temp());
  server_.ClearFaults();
  release_.files[1].md = upper;
  server_.Publish(release_);
  CUpdateEngine engine(app_, "Upgrade");
  ASSERT_EQ(engine.FetchUpdateInfo(), 1);
  ASSERT_EQ(engine.DownloadAll(), 0);
  // The message shows the listed hash, " = ", then the computed one.
  EXPECT_NE(engine.GetMessage().find("\r\n" + upper + " = " + realMd), std::string::npos) << engine.GetMessage();
}

TEST_F(EngineTest, InstallCopiesCheckedFilesOnly) {
  // hidden.dat belongs under UP_TEMP and is never copied out. Upgrade.exe names the updater
  // itself. probe.dat begins with the ELF header bytes, and check is a "#!" script.
  release_.files.push_back({"hidden.dat", "UP_TEMP\\", "stays in UP_TEMP", std::nullopt});
  release_.files.push_back({"Upgrade.exe", "", "new updater", std::nullopt});
  release_.files.push_back({"probe.dat", "tools", std::string("\x7f" "ELF\x02\x01\x01", 7), std::nullopt});
  release_.files.push_back({"check", "tools", "#!/bin/sh\nexit 0\n", std::nullopt});
  auto engine = Fetched();
  ASSERT_EQ(engine->DownloadAll(), 1);
  EXPECT_TRUE(fs::exists(Temp() / "UP_TEMP" / "hidden.dat"));

  // A file changed in UP_TEMP after its download is not installed.
  WriteFile(Temp() / "docs" / "zh" / "readme.txt", "tampered");
  EXPECT_EQ(engine->InstallFiles(), 0);
  EXPECT_EQ(engine->GetMessage().rfind("文件readme.txt校验失败", 0), 0u) << engine->GetMessage();
  EXPECT_FALSE(fs::exists(app_ / "docs"));  // not even its folders
  EXPECT_FALSE(fs::exists(app_ / "lib"));
  // Every check runs before any copy: no folder is made and nothing is replaced.
  EXPECT_EQ(ReadFile(app_ / "Tollvane"), "old main program");  // all or nothing

  WriteFile(Temp() / "docs" / "zh" / "readme.txt", "说明");
  // The mode is set before install so the test can see that a replaced file keeps it.
  fs::permissions(app_ / "Tollvane", fs::perms::owner_all);
  ASSERT_EQ(engine->InstallFiles(), 1) << engine->GetMessage();
  // A replaced file keeps its mode; a new file is executable only when it is a program.
  EXPECT_EQ(fs::status(app_ / "Tollvane").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(app_ / "lib" / "liba.so").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(app_ / "tools" / "probe.dat").permissions() & fs::perms::others_exec, fs::perms::others_exec);
  EXPECT_EQ(fs::status(app_ / "tools" / "check").permissions() & fs::perms::others_exec, fs::perms::others_exec);
  EXPECT_EQ(ReadFile(app_ / "Tollvane"), "#!/bin/sh\necho new main\n");
  EXPECT_EQ(ReadFile(app_ / "lib" / "liba.so"), "library bytes");
  EXPECT_EQ(ReadFile(app_ / "docs" / "zh" / "readme.txt"), "说明");
  EXPECT_FALSE(fs::exists(app_ / "hidden.dat"));
  EXPECT_EQ(ReadFile(app_ / "Upgrade"), "updater itself");  // never replaced by itself
  for (const auto& entry : fs::directory_iterator(app_)) {
    // No name containing ".upd" may be left in the program folder after installing.
    EXPECT_EQ(entry.path().filename().string().find(".upd"), std::string::npos) << entry.path();
  }
}

TEST_F(EngineTest, SelfUpdateIsFoundAndTheReplacerInstalledFirst) {
  auto engine = Fetched();
  ASSERT_EQ(engine->DownloadAll(), 1);
  // The list names no updater, so there is nothing to replace (0).
  EXPECT_EQ(engine->CheckSelfUpdate(), 0);  // nothing for the updater in this release

  // A stray file of the updater's name that the list does not name is ignored.
  WriteFile(Temp() / "Upgrade", "stray");
  EXPECT_EQ(engine->CheckSelfUpdate(), 0);

  fs::remove_all(Temp());
  release_.files.push_back({"Upgrade.exe", "", "new updater", std::nullopt});
  release_.files.push_back({"Mendpost.exe", "", "new replacer", std::nullopt});
  auto self = Fetched();
  ASSERT_EQ(self->DownloadAll(), 1);
  // With the updater and the replacer listed, the replacer is installed at once (1), while the
  // running updater stays as it is.
  EXPECT_EQ(self->CheckSelfUpdate(), 1);
  EXPECT_EQ(ReadFile(app_ / "Mendpost"), "new replacer");
  EXPECT_EQ(ReadFile(app_ / "Upgrade"), "updater itself");

  // Equal files: no self update.
  WriteFile(app_ / "Upgrade", "new updater");
  // An installed updater equal to the new one needs no self update.
  EXPECT_EQ(self->CheckSelfUpdate(), 0);

  // The new updater changed after its download: refused.
  WriteFile(app_ / "Upgrade", "updater itself");
  WriteFile(Temp() / "Upgrade", "tampered updater");
  // The UP_TEMP copy no longer matches its MD5, so the result is -7.
  EXPECT_EQ(self->CheckSelfUpdate(), -7);
}

TEST_F(EngineTest, UpdateScriptsRunInListOrderWhenNewerAndIntact) {
  const std::string marker = (root_ / "scripts.log").string();
  // Only "run_<version>" .bat or .exe files in UP_SCRIPTS with a version above the installed one
  // run, in list order. From 1.2.5, run_1.3.0 (A) runs before run_1.2.9 (B). run_1.0.0 is older,
  // setup_ and the other folder do not qualify, and the .vbs writes no marker.
  release_.files = {
      {"run_1.3.0.bat", "UP_SCRIPTS", "echo A >> '" + marker + "'\n", std::nullopt},
      {"run_1.2.9.exe", "UP_SCRIPTS\\", "#!/bin/sh\necho B >> '" + marker + "'\n", std::nullopt},
      {"run_1.0.0.bat", "UP_SCRIPTS\\", "echo old >> '" + marker + "'\n", std::nullopt},
      {"setup_1.5.0.bat", "UP_SCRIPTS\\", "echo notascript >> '" + marker + "'\n", std::nullopt},
      {"run_1.4.0.bat", "other\\", "echo elsewhere >> '" + marker + "'\n", std::nullopt},
      {"run_1.4.0.vbs", "UP_SCRIPTS\\", "WScript.Echo 1", std::nullopt},
  };
  struct Case {
    const char* installed;
    const char* expected;
  };
  // From 1.3.0 nothing runs: run_1.3.0 is not newer, and run_1.2.9 is older.
  for (const Case& c : {Case{"1.2.5", "A\nB\n"}, Case{"1.3.0", ""}}) {
    SCOPED_TRACE(c.installed);
    fs::remove(marker);
    fs::remove_all(Temp());
    fs::remove_all(app_ / "UP_SCRIPTS");
    release_.version = "2.0.0";
    WriteFile(app_ / "Upgrade.xml", UpgradeXml(server_.BaseUrl(), c.installed));
    auto engine = Fetched();
    // The engine polls every 10 ms for a running script to end.
    engine->SetScriptPollMs(10);
    ASSERT_EQ(engine->DownloadAll(), 1);
    ASSERT_EQ(engine->InstallFiles(), 1);
    EXPECT_EQ(engine->RunUpdateScripts(), 1);
    EXPECT_EQ(ReadFile(marker), c.expected);
  }

  // An installed script that no longer matches its MD5 is not run.
  fs::remove(marker);
  // No download or install here: the scripts installed by the last case are checked against the
  // fetched list's MD5s. The rewritten run_1.3.0.bat fails that check, so only B runs.
  WriteFile(app_ / "Upgrade.xml", UpgradeXml(server_.BaseUrl(), "1.2.5"));
  auto engine = Fetched();
  engine->SetScriptPollMs(10);
  WriteFile(app_ / "UP_SCRIPTS" / "run_1.3.0.bat", "echo EVIL >> '" + marker + "'\n");
  EXPECT_EQ(engine->RunUpdateScripts(), 1);
  EXPECT_EQ(ReadFile(marker), "B\n");
}

}  // namespace
