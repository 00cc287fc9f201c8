#pragma once
// A cloud stand-in on a free loopback port, an application context pointing at it, a private
// scratch folder (also the temporary folder, so day logs land in it), and recorded message boxes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <QApplication>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppContext.h"
#include "CloudLogin.h"
#include "CloudServer.h"
#include "TestSupport.h"
#include "UiService.h"
#include "Wistrel.h"
#include "XmlProtocol.h"

namespace cloudtest {

inline const std::string kTaxNo = "91330100MA2TEST01X";
inline const std::string kKeyNo = "661234567890";
inline const std::string kUser = "alice";
inline const std::string kPassword = "Pw+/=&中1x";

using tvtest::ReadFile;
using tvtest::WriteFile;

// A QApplication for the tests that show dialogs (offscreen platform).
inline void EnsureApplication() {
  if (QApplication::instance()) return;
  static int argc = 1;
  static char name[] = "cloud_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder is pointed into the scratch folder for this test only: the next test
    // of the same process makes its scratch folder where the first one did.
    scratch_.emplace("cloudtest-");
    dir_ = scratch_->path();
    std::filesystem::create_directories(dir_ / "tmp");
    std::filesystem::create_directories(dir_ / "app");
    env_.Set("TMPDIR", (dir_ / "tmp").string());
    setenv("TV_WISTREL_CONNECT_MS", "3000", 1);
    setenv("TV_WISTREL_READ_MS", "5000", 1);
    unsetenv("TV_WISTREL_URL");

    ASSERT_GT(server_.Start(), 0);
    sim::CloudServer::Account account;
    account.taxNo = kTaxNo;
    account.user = kUser;
    account.password = kPassword;
    account.taxpayerName = "杭州测试科技有限公司";
    account.taxpayerId = "TP77";
    account.userId = "U88";
    account.isBatchKp = "1";
    server_.AddAccount(account);

    ctx_.m_appPath = (dir_ / "app").string() + "/";
    ctx_.m_skpLibPath = ctx_.m_appPath + "SKPLib/";
    ctx_.m_requrl = server_.BaseUrl();
    ctx_.m_upurl = server_.UploadUrl();
    ctx_.m_wxurl = "http://wx.invalid";
    ctx_.m_version = "1.0.3027";
    ctx_.m_nsrsbh = kTaxNo;
    ctx_.m_keyno = kKeyNo;
    ctx_.m_last_user = kKeyNo;
    ctx_.m_deviceCode = MakeDeviceCode(kTaxNo, kKeyNo, NowDateTime());
    SetProgramIniFile((dir_ / "app" / "Tollvane.INI").string());

    SetCloudTimeouts({3000, 5000});
    plat::UiService::SetAnswerer([](const plat::BoxRequest& r) { return plat::UiService::DefaultAnswer(r); });
    plat::UiService::ClearRecorded();
  }

  void TearDown() override {
    server_.Stop();
    SetCloudTrace(nullptr);
    SetSkpMgrFactory(nullptr);
    SetProgramIniFile("");
    plat::UiService::SetAnswerer(nullptr);
    env_.Restore();
    scratch_.reset();
  }

  // The network-library road through the staged stand-in library.
  void UseWistrel() {
    ctx_.m_wistrel = 1;
    auto lib = std::make_shared<TWistrel>(std::string(TV_STAGE_APP) + "/libWistrel.so");
    ASSERT_TRUE(lib->IsLoaded()) << lib->LastError();
    ctx_.SetWistrel(lib);
  }

  // Logs in with the test account on the stand-in (the token is needed for the other actions).
  void LogIn() {
    ASSERT_TRUE(LoginToCloud(ctx_, MakeLoginInfo(kUser, kPassword, kTaxNo), false)) << LastLoginError();
    ctx_.m_fppwd = kPassword;
    server_.ClearRequests();
  }

  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& b : plat::UiService::Recorded()) texts.push_back(b.text);
    return texts;
  }

  std::optional<tvtest::ScratchFolder> scratch_;
  tvtest::EnvOverride env_;
  std::filesystem::path dir_;
  sim::CloudServer server_;
  AppContext ctx_;
};

}  // namespace cloudtest
