#pragma once
// Shared pieces of the update-check tests: one QApplication, a private program folder per test,
// recorded boxes and web pages, and a helper that answers the next modal dialog.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppContext.h"
#include "Application.h"
#include "CloudLogin.h"
#include "Ini.h"
#include "Pictures.h"
#include "TestSupport.h"
#include "UiService.h"
#include "UpdateCheck.h"
#include "Usage.h"
#include "XmlProtocol.h"

namespace uctest {

namespace fs = std::filesystem;

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "updatecheck_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

using tvtest::ReadFile;
using tvtest::WriteFile;

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return tvtest::WaitUntil(done, limit);
}

// Calls `act` with the first modal TfrmUpgradeTips once it is shown; counts how often it came.
class TipsAnswerer {
 public:
  explicit TipsAnswerer(std::function<void(shell::TfrmUpgradeTips&)> act) : act_(std::move(act)) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* tips = qobject_cast<shell::TfrmUpgradeTips*>(QApplication::activeModalWidget());
      if (!tips || tips == last_) return;
      last_ = tips;
      ++shown_;
      must_ = tips->m_must;
      lines_ = tips->mmInfo->toPlainText().toStdString();
      act_(*tips);
    });
    timer_.start();
  }
  int Shown() const { return shown_; }
  const std::string& Must() const { return must_; }
  const std::string& Lines() const { return lines_; }

 private:
  std::function<void(shell::TfrmUpgradeTips&)> act_;
  QTimer timer_;
  shell::TfrmUpgradeTips* last_ = nullptr;
  int shown_ = 0;
  std::string must_, lines_;
};

// A private program folder with the INI files, recorded boxes and pages, and a context.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ui::SetProgramFolder(TV_STAGE_APP);
    scratch_.emplace("uct-");
    dir_ = scratch_->path();
    fs::create_directories(dir_ / "app");
    fs::create_directories(dir_ / "tmp");
    env_.Set("TMPDIR", (dir_ / "tmp").string());
    ctx_.m_appPath = (dir_ / "app").string() + "/";
    ctx_.m_version = "1.0.3027";
    SetProgramIniFile(Ini().string());
    WriteFile(Ini(), "[SETTING]\r\nfpname=tester\r\nautologin=0\r\nFP_MODE=1\r\n[INFO]\r\nVER=\r\n");
    WriteFile(dir_ / "app" / "SERVER.INI", "[CONNECT]\r\nREQURL=http://127.0.0.1:9\r\n");
    shell::SetUpdateCheckTimeouts({3000, 5000});
    plat::UiService::SetAnswerer([](const plat::BoxRequest& r) { return plat::UiService::DefaultAnswer(r); });
    plat::UiService::ClearRecorded();
    SetUrlOpener([this](const std::string& url) {
      std::lock_guard<std::mutex> lock(pagesMutex_);
      pages_.push_back(url);
      return true;
    });
    shell::SetDownloadExitHook([this] { ++exits_; });
    Application.Reset();
  }

  void TearDown() override {
    WaitForUsageEvents();
    shell::SetDownloadExitHook(nullptr);
    SetUrlOpener(nullptr);
    SetProgramIniFile("");
    plat::UiService::SetAnswerer(nullptr);
    if (Application.Terminated()) {
      // The ended application leaves every later loop of this process returning at once; one
      // short run of the main loop clears that for the next test.
      QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
      QCoreApplication::exec();
    }
    Application.Reset();
    env_.Restore();
    scratch_.reset();
  }

  fs::path Ini() const { return dir_ / "app" / "Tollvane.INI"; }

  std::vector<std::string> Pages() {
    std::lock_guard<std::mutex> lock(pagesMutex_);
    return pages_;
  }

  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& b : plat::UiService::Recorded()) texts.push_back(b.text);
    return texts;
  }

  // The stand-in updater as the program folder's Upgrade.
  void InstallFakeUpgrade() { fs::copy_file(FAKE_UPGRADE, dir_ / "app" / "Upgrade"); }
  fs::path UpgradeRecord() const { return dir_ / "app" / "upgrade_args.txt"; }

  std::optional<tvtest::ScratchFolder> scratch_;
  tvtest::EnvOverride env_;
  fs::path dir_;
  AppContext ctx_;
  std::atomic<int> exits_{0};
  std::mutex pagesMutex_;
  std::vector<std::string> pages_;
};

}  // namespace uctest
