#pragma once
// Shared helpers of the shell tests: a private folder per test, a copy of the staged program
// folder, INI and file helpers, and runs of the real program.
#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Gbk.h"
#include "Ini.h"
#include "TestSupport.h"
#include "VeskDESComp.h"
#include "Watchdog.h"

namespace shelltest {

namespace fs = std::filesystem;
using tvtest::ReadFile;

inline fs::path StageApp() { return fs::path(TV_STAGE_APP); }
inline fs::path StageTools() { return fs::path(TV_STAGE_APP).parent_path() / "tools"; }

// One QApplication for the tests of a process (each test runs in its own process under ctest).
inline QApplication& App() {
  static int argc = 1;
  static char name[] = "shell_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: at exit the toolkit's own statics are gone before a static application would be.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// A private folder for one test, removed afterwards. Its layout mirrors an installation:
// root/app is the program folder, root/tmp the temporary folder, root/run the runtime folder.
class TempTree {
 public:
  TempTree() {
    static std::atomic<int> counter{0};
    // Short: the window endpoints are Unix sockets below it, whose paths are limited to 107 bytes.
    root_ = tvtest::BaseTemp() / ("shl-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempTree() {
    env_.Restore();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& Root() const { return root_; }
  fs::path App() const { return (programRoot_.empty() ? root_ : programRoot_) / "app"; }
  // The folder that holds app/ and the folders the programs make beside it, when not Root() (a
  // file system of its own); the runtime, temporary and registry folders stay in Root().
  void SetProgramRoot(const fs::path& folder) { programRoot_ = folder; }
  fs::path Tmp() const { return root_ / "tmp"; }
  fs::path Run() const { return root_ / "run"; }

  // Points this process's temporary, runtime and registry folders into the tree.
  void UseForThisProcess() {
    const std::pair<const char*, fs::path> values[] = {
        {"TMPDIR", Tmp()}, {"XDG_RUNTIME_DIR", Run()}, {"TV_REGISTRY_ROOT", root_ / "reg"}};
    for (const auto& [name, value] : values) env_.Set(name, value.string());
  }

  // A copy of the staged program folder. The programs the tests only need to exist are linked;
  // the main program is copied, so it finds this copy as its program folder.
  void CopyStage() const {
    const fs::path from = StageApp();
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
      const fs::path rel = fs::relative(entry.path(), from);
      const fs::path to = App() / rel;
      if (entry.is_directory()) {
        fs::create_directories(to);
        continue;
      }
      fs::create_directories(to.parent_path());
      const std::string name = rel.string();
      if (name == "Upgrade" || name == "Mendpost" || name.rfind("images/", 0) == 0) {
        fs::create_symlink(entry.path(), to);
      } else if (entry.file_size() < (1u << 20)) {
        fs::copy_file(entry.path(), to);  // small files are changed by the tests: never shared
      } else {
        // Programs and libraries are only read.
        std::error_code ec;
        fs::create_hard_link(entry.path(), to, ec);
        if (ec) fs::copy_file(entry.path(), to);
      }
    }
  }

 private:
  fs::path root_;
  fs::path programRoot_;
  tvtest::EnvOverride env_;
};

// A loopback port nobody listens on right now (the ERP port of a program under test).
// A port free on every local address, for a program started later to listen on.
inline int FreeLoopbackPort() { return tvtest::ReservedLoopbackPort(); }

// A socket connected to a loopback port, or -1.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A GBK file (the day logs) as UTF-8.
inline std::string ReadGbkFile(const fs::path& file) { return plat::GbkToUtf8(ReadFile(file)); }

inline void WriteFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::error_code ec;
  fs::remove(file, ec);  // never write through a link into the stage
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

inline void SetIni(const fs::path& file, const std::string& section, const std::string& key,
                   const std::string& value) {
  plat::TIniFile(file).WriteString(section, key, value);
}

// The account "merchant" / "S3cret-pw" of the taxpayer at the cloud stand-in (sim::CloudServer).
template <class Cloud>
void AddMerchantAccount(Cloud& cloud, const std::string& taxNo) {
  typename Cloud::Account account;
  account.taxNo = taxNo;
  account.user = "merchant";
  account.password = "S3cret-pw";
  cloud.AddAccount(account);
}

// Points this process into the tree, copies the staged program there and starts the cloud
// stand-in with the taxpayer's account, which SERVER.INI names (`serverLines` adds lines to it).
// False when the cloud did not start.
template <class Cloud>
bool StageOnCloud(TempTree& tree, Cloud& cloud, const std::string& taxNo, const std::string& serverLines = {}) {
  tree.UseForThisProcess();
  tree.CopyStage();
  App();
  if (cloud.Start() <= 0) return false;
  AddMerchantAccount(cloud, taxNo);
  WriteFile(tree.App() / "SERVER.INI",
            "[CONNECT]\r\nREQURL=" + cloud.BaseUrl() + "\r\nUPURL=" + cloud.UploadUrl() + "\r\n" + serverLines);
  return true;
}

// The cloud stand-in's account "merchant" / "S3cret-pw" stored in the program INI with autologin
// on, so that the program logs in by itself.
inline void StoreAutoLogin(const fs::path& ini, const std::string& taxNo) {
  SetIni(ini, "SETTING", "fpname", "merchant");
  SetIni(ini, "SETTING", "fpnsr", taxNo);
  SetIni(ini, "SETTING", "fppwd", TVeskDESComp().EncryStrHex("S3cret-pw", DesPasswordKey()));
  SetIni(ini, "SETTING", "autologin", "1");
}

// A tax-control disk set up for the taxpayer (its set.ini in the program folder).
inline void StoreTaxControlDisk(const fs::path& app, const std::string& taxNo) {
  const fs::path setIni = app / taxNo / "set.ini";
  fs::create_directories(setIni.parent_path());
  SetIni(setIni, "SETTING", "keytype", "0");
  SetIni(setIni, "SETTING", "skp_kl", "88888888");
  SetIni(setIni, "SETTING", "skp_keypwd", "12345678");
}

// Ends the companions started from the tree's program folder (and only those).
inline void EndCompanions(const fs::path& app) {
  for (const char* exe : {"Quellon.exe", "Wendle.exe", "Ombrel.exe"}) {
    while (shell::KillCompanion(app.string() + "/", exe)) {
    }
  }
}

// Waits until `done` holds, processing the events of this process meanwhile; false after `limit`.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return tvtest::WaitUntil(done, limit);
}

// The real program run from a tree's program folder, with the tree's folders, the offscreen
// platform and its message boxes answered and recorded.
class ProgramRun {
 public:
  explicit ProgramRun(const TempTree& tree, bool acceptQuestions = false, const fs::path& tmpDir = {})
      : tree_(tree) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("TMPDIR", QString::fromStdString((tmpDir.empty() ? tree.Tmp() : tmpDir).string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(tree.Run().string()));
    env.insert("TV_REGISTRY_ROOT", QString::fromStdString((tree.Root() / "reg").string()));
    env.insert("TV_AUTOANSWER", QString::fromStdString(Boxes().string()));
    env.remove("CERTDEVICE_STATE");
    if (acceptQuestions) env.insert("TV_AUTOANSWER_ACCEPT", "1");
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(QString::fromStdString(tree.Root().string()));
    process_.setProcessChannelMode(QProcess::MergedChannels);
  }
  ~ProgramRun() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

  // A variable of the program's environment set otherwise before Start (the display it uses).
  void SetEnv(const std::string& name, const std::string& value) {
    QProcessEnvironment env = process_.processEnvironment();
    env.insert(QString::fromStdString(name), QString::fromStdString(value));
    process_.setProcessEnvironment(env);
  }

  fs::path Boxes() const { return tree_.Root() / "boxes.txt"; }
  // The recorded boxes, one "caption\ttext" per line.
  std::string BoxText() const { return ReadFile(Boxes()); }

  bool Start(const std::vector<std::string>& args = {}) {
    QStringList list;
    for (const auto& a : args) list << QString::fromStdString(a);
    process_.start(QString::fromStdString((tree_.App() / "Tollvane").string()), list);
    return process_.waitForStarted(10000);
  }
  // Waits for the end, processing this process's events meanwhile; the exit code, or -1 when it
  // crashed or did not end in time.
  int Finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    WaitFor([&] { return process_.state() == QProcess::NotRunning || process_.waitForFinished(50); }, limit);
    if (process_.state() != QProcess::NotRunning) return -1;
    if (process_.exitStatus() != QProcess::NormalExit) return -1;
    return process_.exitCode();
  }
  void Terminate() { process_.terminate(); }
  bool Running() const { return process_.state() != QProcess::NotRunning; }
  qint64 Pid() const { return process_.processId(); }
  std::string Output() { return process_.readAll().toStdString(); }

 private:
  const TempTree& tree_;
  QProcess process_;
};

}  // namespace shelltest
