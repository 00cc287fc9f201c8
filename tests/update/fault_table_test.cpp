// The updater's fault table: the staged Upgrade and Mendpost update a temporary program folder
// from the update-server stand-in while a fault strikes (kill -9 at each step of a multi-file run,
// a full disk while unpacking and while installing, a package that declares a huge length, a file
// that cannot be replaced when the switch has begun), then a second run goes through. One checker
// judges every state: all files new with the new version, or all files old with the old version,
// modes as they belong, and no stray file or folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QProcess>

#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include "InstallJournal.h"
#include "Process.h"
#include "UpdateServer.h"
#include "UpdateUiSupport.h"
#include "XMLParse.h"

namespace {

using namespace updtest;
using Release = sim::UpdateServer::Release;
using Fault = sim::UpdateServer::Fault;

constexpr const char* kOld = "1.0.0";
constexpr const char* kNew = "1.1.0";  // a newer minor part: the main program is restarted
constexpr rlim_t kSmallFileLimit = 2 << 20;

// One file of the installation: its entry in the list and where it lies; an empty content means
// the file is absent in that version.
struct FileSpec {
  std::string name, path, local, oldContent, newContent;
  bool executable = false;  // mode 0755 once installed (else 0644)
};

// Compressible, yet different per seed.
std::string Pattern(size_t size, const std::string& seed) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; out.size() < size; ++i) out += seed + std::to_string(i % 977) + "\n";
  out.resize(size);
  return out;
}

class UpdateFaultTable : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    ASSERT_GT(server_.Start(), 0);
    boxes_ = root_ / "boxes.txt";
    setenv("TV_AUTOANSWER", boxes_.c_str(), 1);
    setenv("TV_AUTOANSWER_ACCEPT", "1", 1);
  }
  void TearDown() override {
    StopChildren();
    unsetenv("TV_AUTOANSWER");
    unsetenv("TV_AUTOANSWER_ACCEPT");
    TempFolderTest::TearDown();
  }

  // A main program, libraries, a large data file, a hundred small resources, an update script and
  // a file the release does not touch.
  void MultiFileRelease(const std::function<void(Release&)>& adjust = {}) {
    const std::string started = (root_ / "started").string();
    files_ = {
        {"Tollvane", "", "Tollvane", "#!/bin/sh\n# 1.0.0\n", "#!/bin/sh\necho 1.1.0 > '" + started + "'\n", true},
        {"core.dll", "lib", "lib/libcore.so", Pattern(200000, "core-old"), Pattern(200000, "core-new")},
        {"extra.dll", "lib", "lib/libextra.so", "", Pattern(50000, "extra")},
        {"big.dat", "data", "data/big.dat", Pattern(16 << 20, "big-old"), Pattern(16 << 20, "big-new")},
        {"run_1.1.0.bat", "UP_SCRIPTS", "UP_SCRIPTS/run_1.1.0.bat", "",
         "if [ -f '" + (root_ / "hold").string() + "' ]; then echo $$ > '" + (root_ / "script.pid").string() +
             "'; exec sleep 60; fi\n"},
        {"keep.txt", "", "keep.txt", "untouched", ""},
    };
    for (int i = 0; i < 100; ++i) {
      const std::string n = "r" + std::to_string(i) + ".txt";
      files_.push_back({n, "res\\" + std::to_string(i % 10), "res/" + std::to_string(i % 10) + "/" + n,
                        "old " + n, "new " + n});
    }
    // Last in the list: a new file in a folder the old installation does not have.
    files_.push_back({"notes.txt", "docs\\new", "docs/new/notes.txt", "", "新版本说明"});
    Release release;
    release.version = kNew;
    for (const FileSpec& f : files_) {
      if (!f.newContent.empty()) release.files.push_back({f.name, f.path, f.newContent, std::nullopt});
    }
    if (adjust) adjust(release);
    server_.Publish(release);
    release_ = release;
    Install(server_.BaseUrl());
  }
  // A fresh old installation of the multi-file release, as every row begins.
  void ResetInstallation(const std::function<void(Release&)>& adjust = {}) {
    StopChildren();  // a run that outlasted its row must not write into the next one's folder
    fs::remove_all(app_);
    fs::create_directories(app_);
    fs::remove(boxes_);
    fs::remove(root_ / "started");
    server_.ClearFaults();
    server_.ClearRequests();
    MultiFileRelease(adjust);
  }

  // The old installation: the staged updater, its configuration and every old file.
  void Install(const std::string& url) {
    for (const char* name : {"Upgrade", "Mendpost"}) fs::copy_file(fs::path(TV_STAGE_APP) / name, app_ / name);
    WriteFile(app_ / "Upgrade.xml", UpgradeXml(url, kOld, "Tollvane.exe"));
    for (const FileSpec& f : files_) {
      if (f.oldContent.empty()) continue;
      WriteFile(app_ / f.local, f.oldContent);
      fs::permissions(app_ / f.local, f.executable ? fs::perms(0755) : fs::perms(0644));
    }
  }

  int StartUpgrade(const std::string& extra = "") {
    const std::string line = "action=auto;hwnd=" + std::to_string(caller_.Handle()) + extra;
    const int pid = plat::StartProgram((app_ / "Upgrade").string(), {line}, plat::ShowMode::Shown, app_);
    children_.push_back(pid);
    return pid;
  }
  bool Ended(int pid, int ms = 240000) { return WaitFor([&] { return !plat::ProcessExists(pid); }, ms); }
  void StopChildren() {
    for (int pid : children_) {
      if (!plat::ProcessExists(pid)) continue;
      ::kill(pid, SIGKILL);
      Ended(pid, 10000);
    }
    children_.clear();
  }
  // Polls quickly (the steps of an install take milliseconds) and kills the updater the moment the
  // condition holds. False when the run ended first or the time ran out.
  // With SIGSTOP the updater is halted there instead (it goes on after SIGCONT).
  bool KillWhen(int pid, const std::function<bool()>& condition, int ms = 180000, int signal = SIGKILL) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int i = 0; std::chrono::steady_clock::now() < end && plat::ProcessExists(pid); ++i) {
      if (condition()) {
        ::kill(pid, signal);
        return signal != SIGKILL || Ended(pid, 10000);
      }
      if (i % 200 == 0) QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return false;
  }
  // A start that only recovers: Mendpost without parameters settles an interrupted install, says
  // that it was given nothing to do, and ends.
  bool RecoveryStart() {
    const int pid = plat::StartProgram((app_ / "Mendpost").string(), {}, plat::ShowMode::Shown, app_);
    children_.push_back(pid);
    return pid > 0 && Ended(pid);
  }
  // The old files whose staged copy still waits to be switched in.
  std::vector<const FileSpec*> NotYetSwitched() const {
    std::vector<const FileSpec*> out;
    for (const FileSpec& f : files_) {
      if (!f.newContent.empty() && fs::exists(upd::StagedPath(app_ / f.local))) out.push_back(&f);
    }
    return out;
  }
  // Puts a folder (holding a file) where an installed file belongs, moving the file aside; Restore
  // takes it away and puts the file back.
  void BlockWithFolder(const std::string& local) {
    if (fs::exists(app_ / local)) fs::rename(app_ / local, root_ / "aside");
    WriteFile(app_ / local / "inside", "x");
  }
  // The folders the blocked file's install made stay while they hold the blocking folder; they go
  // here when they are left empty.
  void Unblock(const std::string& local) {
    fs::remove_all(app_ / local);
    if (fs::exists(root_ / "aside")) fs::rename(root_ / "aside", app_ / local);
    for (fs::path up = (app_ / local).parent_path(); up != app_ && fs::is_empty(up); up = up.parent_path()) {
      fs::remove(up);
    }
  }
  std::vector<fs::path> SaveLeftovers() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(app_)) {
      if (entry.path().filename().string().rfind("Upgrade.xml.tmp", 0) == 0) out.push_back(entry.path());
    }
    return out;
  }
  static bool LimitFileSize(int pid, rlim_t bytes) {
    struct rlimit limit {bytes, bytes};
    return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
  }
  std::string Boxes() const { return ReadFile(boxes_); }
  std::string JournalPhase() const {
    const std::string text = ReadFile(upd::JournalPath(app_));
    const auto nl = text.find('\n');
    return nl == std::string::npos ? "" : text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
  }

  // The one checker: "" when the installation is wholly old or wholly new, else what is wrong.
  // `isNew` tells which it was.
  std::string CheckInstallation(bool& isNew) const {
    upd::CXMLParse xml;
    const std::string version = xml.GetChildText(xml.Load(app_ / "Upgrade.xml", "info"), "version");
    if (version != kOld && version != kNew) return "version " + version;
    isNew = version == kNew;
    std::string problems;
    std::set<std::string> expected = {"Upgrade", "Mendpost", "Upgrade.xml"};
    for (const FileSpec& f : files_) {
      const std::string& want = isNew && !f.newContent.empty() ? f.newContent : f.oldContent;
      const fs::path p = app_ / f.local;
      if (want.empty()) {
        if (fs::exists(p)) problems += f.local + " should not be there; ";
        continue;
      }
      expected.insert(f.local);
      if (!fs::exists(p) || ReadFile(p) != want) {
        problems += f.local + (isNew ? " is not new; " : " is not old; ");
        continue;
      }
      const auto mode = fs::status(p).permissions() & fs::perms::all;
      if (mode != (f.executable ? fs::perms(0755) : fs::perms(0644))) problems += f.local + " has a wrong mode; ";
    }
    std::set<std::string> folders;  // those that hold an expected file
    for (const std::string& rel : expected) {
      for (fs::path up = fs::path(rel).parent_path(); !up.empty(); up = up.parent_path()) folders.insert(up.string());
    }
    for (const auto& entry : fs::recursive_directory_iterator(app_)) {
      const std::string rel = entry.path().lexically_relative(app_).generic_string();
      if (rel.rfind("UP_TEMP", 0) == 0) continue;
      if (entry.is_directory() && !entry.is_symlink()) {
        if (!folders.count(rel)) problems += "stray folder " + rel + "; ";
      } else if (!expected.count(rel)) {
        problems += "stray " + rel + "; ";
      }
    }
    // A run that found the release installed already (its install finished by the start) keeps the
    // server's version file it read, as every run that finds nothing newer does.
    if (isNew && fs::exists(app_ / "UP_TEMP")) {
      for (const auto& entry : fs::directory_iterator(app_ / "UP_TEMP"))
        if (entry.path().filename() != "Version.xml") problems += "UP_TEMP not emptied; ";
    }
    return problems;
  }

  sim::UpdateServer server_;
  CallerWindow caller_;
  std::vector<FileSpec> files_;
  Release release_;  // as published
  std::vector<int> children_;
  fs::path boxes_;
};

TEST_F(UpdateFaultTable, EveryFaultLeavesTheOldOrTheNewInstallation) {
  struct Row {
    const char* name;
    // The first run with its fault; true when the fault struck as planned.
    std::function<bool()> firstRun;
    bool mustStayOld;          // the first run leaves the old installation as it was
    const char* box;           // the first run's message (beginning), "" for none
  };
  const Row rows[] = {
      {"kill -9 while downloading (third package stalls)",
       [this] {
         Fault stall = Fault::Delay(std::chrono::milliseconds(5000));
         stall.times = 1;
         server_.SetFault("/lib/extra.dll.zip", stall);
         const int pid = StartUpgrade();
         return KillWhen(pid, [&] { return server_.CountRequests("/lib/extra.dll.zip") > 0; });
       },
       true, ""},
      {"kill -9 while unpacking",
       [this] {
         const int pid = StartUpgrade();
         const fs::path out = app_ / "UP_TEMP" / "data" / "big.dat";
         return KillWhen(pid, [&] { return fs::exists(out) && fs::exists(fs::path(out.string() + ".zip")); });
       },
       true, ""},
      {"kill -9 while staging (the next start undoes it, new folders too)",
       [this] {
         const int pid = StartUpgrade();
         return KillWhen(pid, [&] { return fs::exists(upd::StagedPath(app_ / "data" / "big.dat")); }) &&
                fs::exists(app_ / "docs" / "new") && RecoveryStart();
       },
       true, ""},
      {"kill -9 while switching",
       [this] {
         const int pid = StartUpgrade();
         return KillWhen(pid, [&] { return JournalPhase() == "switching"; });
       },
       false, ""},
      {"kill -9 while switching, then a folder takes the place of a file not yet switched (the next start "
       "cannot finish the switch and undoes it)",
       [this] {
         // The kill must leave a file to switch; it mostly does, but the switch is quick.
         for (int attempt = 0; attempt < 8; ++attempt) {
           if (attempt > 0) ResetInstallation();
           const int pid = StartUpgrade();
           if (!KillWhen(pid, [&] { return JournalPhase() == "switching"; })) continue;
           const auto waiting = NotYetSwitched();
           if (waiting.empty()) continue;
           const std::string local = waiting.front()->local;
           BlockWithFolder(local);
           const bool recovered = RecoveryStart();
           const bool untouched = ReadFile(app_ / local / "inside") == "x";
           Unblock(local);
           return recovered && untouched;
         }
         return false;
       },
       true, ""},
      {"a folder takes the last file's place while staging (the switch is refused part-way and undone)",
       [this] {
         const int pid = StartUpgrade();
         if (!KillWhen(pid, [&] { return fs::exists(upd::StagedPath(app_ / "data" / "big.dat")); }, 180000, SIGSTOP)) {
           return false;
         }
         BlockWithFolder("docs/new/notes.txt");
         ::kill(pid, SIGCONT);
         const bool ended = Ended(pid);
         const bool untouched = ReadFile(app_ / "docs/new/notes.txt/inside") == "x";
         Unblock("docs/new/notes.txt");
         return ended && untouched;
       },
       true, "Upgrade\t复制文件docs\\new\\notes.txt发生错误："},
      {"the same, and a kill -9 as the undo begins (the next start finishes the undo, not the switch)",
       [this] {
         for (int attempt = 0; attempt < 8; ++attempt) {
           if (attempt > 0) ResetInstallation();
           const int pid = StartUpgrade();
           if (!KillWhen(pid, [&] { return fs::exists(upd::StagedPath(app_ / "data" / "big.dat")); }, 180000, SIGSTOP)) {
             return false;
           }
           BlockWithFolder("docs/new/notes.txt");
           ::kill(pid, SIGCONT);
           const fs::path undo = upd::UndoJournalPath(app_);
           if (!KillWhen(pid, [&] { return fs::exists(undo); }) || !fs::exists(undo)) continue;
           // Nothing stands in the way of the switch any more: a start that finished it would now
           // leave every file new under the old version.
           Unblock("docs/new/notes.txt");
           return RecoveryStart();
         }
         return false;
       },
       true, ""},
      {"kill -9 between the temporary write and the rename of Upgrade.xml",
       [this] {
         // A large configuration makes the save take long enough to be caught before the rename.
         WriteFile(app_ / "Upgrade.xml", UpgradeXml(server_.BaseUrl(), kOld, "Tollvane.exe",
                                                    "\t<notes>" + Pattern(24 << 20, "n") + "</notes>\n"));
         const int pid = StartUpgrade();
         const fs::path tmp = app_ / ("Upgrade.xml.tmp" + std::to_string(pid));
         const bool killed = KillWhen(pid, [&] {
           std::error_code ec;
           return fs::file_size(tmp, ec) >= (24u << 20) && !ec;
         });
         return killed && SaveLeftovers() == std::vector<fs::path>{tmp};
       },
       false, ""},
      {"kill -9 while the update script runs (files in place, version not yet written)",
       [this] {
         WriteFile(root_ / "hold", "");
         const int pid = StartUpgrade();
         const bool killed = KillWhen(pid, [&] { return fs::exists(root_ / "script.pid"); });
         WaitFor([&] { return !ReadFile(root_ / "script.pid").empty(); }, 5000);
         ::kill(std::atoi(ReadFile(root_ / "script.pid").c_str()), SIGKILL);
         fs::remove(root_ / "hold");
         return killed;
       },
       false, ""},
      {"disk full while unpacking (file-size limit)",
       [this] {
         const int pid = StartUpgrade();
         return LimitFileSize(pid, kSmallFileLimit) && Ended(pid);
       },
       true, "Upgrade\t解压文件big.dat失败，可能是文件未下载完成。"},
      {"disk full while installing (file-size limit once downloaded)",
       [this] {
         const int sleeper = plat::StartProgram("/bin/sleep", {"60"}, plat::ShowMode::Hidden, root_);
         children_.push_back(sleeper);
         const int pid = StartUpgrade(";pid=" + std::to_string(sleeper));
         // Told to end (wParam 2): everything is downloaded and nothing installed yet.
         const bool told = WaitFor([&] {
           for (const auto& n : caller_.Notifications()) {
             if (n.wParam == 2) return true;
           }
           return false;
         }, 240000);
         const bool limited = told && LimitFileSize(pid, kSmallFileLimit);
         ::kill(sleeper, SIGKILL);
         return limited && Ended(pid);
       },
       true, "Upgrade\t复制文件data\\big.dat发生错误：文件超过允许的大小（系统错误码27）"},
      {"a package declaring a huge length",
       [this] {
         std::string pkg = sim::UpdateServer::Pack(Pattern(16 << 20, "big-new"));
         pkg.replace(0, 4, "\xf0\xff\xff\xff", 4);
         Fault lie = Fault::Body(pkg);
         lie.times = 1;
         server_.SetFault("/data/big.dat.zip", lie);
         return Ended(StartUpgrade());
       },
       true, "Upgrade\t解压文件big.dat失败，可能是文件未下载完成。"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetInstallation();

    const auto started = std::chrono::steady_clock::now();
    // A row that waits for a moment of the run may miss it on a busy machine (the run got past it
    // between two looks): the run then went through untouched, and the row is tried again on a fresh
    // installation.
    size_t notes = caller_.Notifications().size();
    bool struck = row.firstRun();
    for (int attempt = 1; attempt < 5 && !struck; ++attempt) {
      std::cout << "[ row      ] " << row.name << ": the moment was missed, once more\n";
      ResetInstallation();
      notes = caller_.Notifications().size();
      struck = row.firstRun();
    }
    ASSERT_TRUE(struck) << "the fault did not strike as planned";
    bool isNew = false;
    if (row.mustStayOld) {
      EXPECT_EQ(CheckInstallation(isNew), "");
      EXPECT_FALSE(isNew);
      EXPECT_FALSE(fs::exists(upd::JournalPath(app_)));
      EXPECT_FALSE(fs::exists(upd::UndoJournalPath(app_)));
      for (const auto& entry : fs::recursive_directory_iterator(app_ / "UP_TEMP")) {
        if (entry.is_regular_file()) {
          EXPECT_LT(entry.file_size(), 32u << 20) << entry.path();  // nothing of the declared size
        }
      }
    }
    if (*row.box) {
      EXPECT_NE(Boxes().find(row.box), std::string::npos) << Boxes();
    }
    for (size_t i = notes; i < caller_.Notifications().size(); ++i) {
      EXPECT_NE(caller_.Notifications()[i].wParam, 1);  // the first run never reports success
    }

    // The second run finishes what the first left: the new installation, reported as a success.
    const size_t before = caller_.Notifications().size();
    const int pid = StartUpgrade();
    ASSERT_TRUE(Ended(pid));
    EXPECT_EQ(CheckInstallation(isNew), "");
    EXPECT_TRUE(isNew);
    ASSERT_GT(caller_.Notifications().size(), before) << Boxes();
    EXPECT_EQ(caller_.Notifications().back().wParam, 1);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(root_ / "started") == "1.1.0\n"; }, 10000));  // the new main program
    std::cout << "[ row      ] " << row.name << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
  }
}

// An install killed while switching is finished by the next start of either program, Mendpost
// without arguments or Upgrade's check; that start ends the run as the killed one would have: the
// release's update script runs, Upgrade.xml names the new version and UP_TEMP is emptied, so the
// check finds nothing newer.
TEST_F(UpdateFaultTable, AnInstallFinishedByTheNextStartNamesItsRelease) {
  const fs::path ran = root_ / "script-ran";
  for (const bool byCheck : {false, true}) {
    SCOPED_TRACE(byCheck ? "Upgrade action=check" : "Mendpost without arguments");
    bool killedInSwitch = false;
    for (int attempt = 0; attempt < 8 && !killedInSwitch; ++attempt) {
      ResetInstallation([&](Release& release) {
        for (auto& f : release.files)
          if (f.name == "run_1.1.0.bat") f.content = "echo ran >> '" + ran.string() + "'\n";
      });
      for (FileSpec& f : files_)
        if (f.name == "run_1.1.0.bat") f.newContent = "echo ran >> '" + ran.string() + "'\n";
      fs::remove(ran);
      const int pid = StartUpgrade();
      // The switch is quick: a kill that came after it left no journal and proves nothing here.
      killedInSwitch = KillWhen(pid, [&] { return JournalPhase() == "switching"; }) &&
                       fs::exists(upd::JournalPath(app_));
    }
    ASSERT_TRUE(killedInSwitch);
    if (byCheck) {
      const size_t before = caller_.Notifications().size();
      const int pid = plat::StartProgram((app_ / "Upgrade").string(),
                                         {"action=check;hwnd=" + std::to_string(caller_.Handle())},
                                         plat::ShowMode::Shown, app_);
      children_.push_back(pid);
      ASSERT_TRUE(Ended(pid));
      ASSERT_EQ(caller_.Notifications().size(), before + 1);
      EXPECT_EQ(caller_.Notifications().back().lParam, 0) << "the check still offers the installed release";
      // What the check itself fetched; the rest of the run's files went with the recovery.
      std::vector<std::string> left;
      for (const auto& entry : fs::recursive_directory_iterator(app_ / "UP_TEMP")) left.push_back(entry.path().filename());
      EXPECT_EQ(left, std::vector<std::string>{"Version.xml"});
      fs::remove(app_ / "UP_TEMP" / "Version.xml");
    } else {
      ASSERT_TRUE(RecoveryStart());
    }
    bool isNew = false;
    EXPECT_EQ(CheckInstallation(isNew), "");
    EXPECT_TRUE(isNew);
    EXPECT_FALSE(fs::exists(upd::JournalPath(app_)));
    EXPECT_EQ(ReadFile(ran), "ran\n");
  }
}

// A listed file whose place is taken (by a folder of its name, or by a file named like one of its
// folders) is refused before anything is fetched or staged: the installation stays old, and the
// next run, of the release as the server corrected it, goes through.
TEST_F(UpdateFaultTable, AFileWhosePlaceIsTakenIsRefusedBeforeAnythingIsFetched) {
  struct Case {
    const char* name;
    sim::UpdateServer::ReleaseFile bad;
    const char* box;
  };
  const Case cases[] = {
      {"a file named like a folder", {"images", "", "not a folder", std::nullopt},
       "Upgrade\t复制文件images发生错误：本地已存在同名目录images，无法替换为文件。\n"},
      {"a file in a folder named like a file", {"logo.bmp", "keep.txt\\icons", "picture", std::nullopt},
       "Upgrade\t创建本地目录keep.txt\\icons\\发生错误：本地已存在同名文件keep.txt，无法创建目录。\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetInstallation([&](Release& release) { release.files.push_back(c.bad); });
    files_.push_back({"logo.bmp", "images", "images/logo.bmp", "old logo", ""});
    WriteFile(app_ / "images" / "logo.bmp", "old logo");
    fs::permissions(app_ / "images" / "logo.bmp", fs::perms(0644));

    const size_t notes = caller_.Notifications().size();
    ASSERT_TRUE(Ended(StartUpgrade()));
    EXPECT_NE(Boxes().find(c.box), std::string::npos) << Boxes();
    bool isNew = true;
    EXPECT_EQ(CheckInstallation(isNew), "");
    EXPECT_FALSE(isNew);
    EXPECT_FALSE(fs::exists(upd::JournalPath(app_)));
    for (const auto& request : server_.Requests()) EXPECT_EQ(request.path.find(".zip"), std::string::npos) << request.path;
    for (size_t i = notes; i < caller_.Notifications().size(); ++i) EXPECT_NE(caller_.Notifications()[i].wParam, 1);

    release_.files.pop_back();
    server_.Publish(release_);
    ASSERT_TRUE(Ended(StartUpgrade()));
    EXPECT_EQ(CheckInstallation(isNew), "");
    EXPECT_TRUE(isNew);
    ASSERT_GT(caller_.Notifications().size(), notes) << Boxes();
    EXPECT_EQ(caller_.Notifications().back().wParam, 1);
  }
}

}  // namespace

namespace {

// The same checker after a self-update that the stand-in program publishes from a folder (Linux
// names, as a release is made): the updater goes through Mendpost, and afterwards the main program,
// Mendpost and a new program all still start.
TEST_F(UpdateFaultTable, ASelfUpdatePublishedByTheServerProgramLeavesEveryProgramStartable) {
  const fs::path stage(TV_STAGE_APP);
  const std::string started = (root_ / "started").string();
  const std::string upgrade = ReadFile(stage / "Upgrade"), mendpost = ReadFile(stage / "Mendpost");
  files_ = {
      {"Upgrade", "", "Upgrade", upgrade, upgrade + "\n#1.1.0", true},
      {"Mendpost", "", "Mendpost", mendpost, mendpost + "\n#1.1.0", true},
      {"Tollvane", "", "Tollvane", "#!/bin/sh\n# 1.0.0\n", "#!/bin/sh\necho 1.1.0 > '" + started + "'\n", true},
      {"newtool", "", "newtool", "", ReadFile("/bin/true"), true},
      {"notes.txt", "docs", "docs/notes.txt", "", "新版本"},
  };
  const fs::path releaseDir = root_ / "release";
  for (const FileSpec& f : files_) WriteFile(releaseDir / f.local, f.newContent);

  QProcess server;
  server.start(QString::fromStdString((stage.parent_path() / "sim" / "update_server").string()),
               {"--port", "0", "--release", QString::fromStdString(releaseDir.string()), "--version", kNew});
  // The banner comes once the release is packed: a bound against a hang, not a speed check.
  ASSERT_TRUE(WaitFor([&] { return server.canReadLine() || (server.waitForReadyRead(500) && server.canReadLine()); },
                      180000))
      << server.readAllStandardError().toStdString();
  const std::string banner = server.readLine().toStdString();  // "update server on http://127.0.0.1:N/"
  const auto at = banner.find("http://");
  ASSERT_NE(at, std::string::npos) << banner;
  std::string url = banner.substr(at);
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.pop_back();
  Install(url + "fp_upgrade/tollvane/");

  StartUpgrade();
  ASSERT_TRUE(WaitFor([&] { return !caller_.Notifications().empty(); }, 240000)) << Boxes();
  EXPECT_EQ(caller_.Notifications().back().wParam, 1);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(root_ / "started") == "1.1.0\n"; }, 10000));  // Tollvane started
  WaitFor([&] { return fs::exists(app_ / "UP_TEMP") && fs::is_empty(app_ / "UP_TEMP"); }, 10000);
  bool isNew = false;
  EXPECT_EQ(CheckInstallation(isNew), "");
  EXPECT_TRUE(isNew);

  // Mendpost still starts: without parameters it says so and ends.
  const int pid = plat::StartProgram((app_ / "Mendpost").string(), {}, plat::ShowMode::Shown, app_);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Ended(pid, 30000));
  EXPECT_NE(Boxes().find("Mendpost\t错误的程序参数!"), std::string::npos) << Boxes();
  EXPECT_GT(plat::StartProgram((app_ / "newtool").string(), {}, plat::ShowMode::Hidden, app_), 0);
  server.terminate();
  server.waitForFinished(10000);
}

}  // namespace
