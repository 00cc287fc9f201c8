/*
 * Shared base for the title tests: each test gets its own mkdtemp folder with tmp and app
 * subfolders, TMPDIR pointed at tmp, a CloudServer whose URLs go into the context, a program INI
 * in app, a fill component that records each request and answers with fillAnswer_, and recorded
 * message boxes answered by default. TearDown waits for usage events before stopping the server,
 * then undoes each hook, restores TMPDIR and deletes the folder. ProcessUntil and FlushDeletes let
 * tests wait on queued work without fixed sleeps.
 */
#pragma once
// A private scratch folder (also the temporary folder, so dk.txt and the day logs land in it), a
// cloud stand-in on a free loopback port, the fill component's stand-in, recorded message boxes,
// and a QApplication on the offscreen platform.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "AppContext.h"
#include "CloudLogin.h"
#include "CloudServer.h"
#include "FillRequest.h"
#include "Gbk.h"
#include "Pictures.h"
#include "TitleRecord.h"
#include "TitleServices.h"
#include "Usage.h"
#include "UiService.h"

namespace titletest {

inline const std::string kTaxNo = "91330100MA2TEST01X";
inline const std::string kKeyNo = "661234567890";

inline std::string ReadFile(const std::filesystem::path& p) {
  // Reads the whole file as bytes; a missing file gives "".
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only the first call creates the QApplication, which is never deleted; argc and argv are static
// because QApplication keeps references to them.
inline void EnsureApplication() {
  if (QApplication::instance()) return;
  static int argc = 1;
  static char name[] = "titles_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

// Runs the event loop until `done` or about 10 seconds passed (a wait, not a timing check).
inline bool ProcessUntil(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Each turn also runs deleteLater deletions, so objects released during the wait are really
    // destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The last check is returned, so a timeout gives false rather than an error.
  return done();
}

inline void FlushDeletes() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class TitlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    // Read once per program, before any SetUp has pointed TMPDIR at a test folder; otherwise later
    // tests would nest inside an earlier, deleted one.
    static const std::string base = [] {
      const char* t = getenv("TMPDIR");
      return std::string(t && *t ? t : "/tmp");
    }();
    savedTmp_ = base;
    std::string templ = (std::filesystem::path(base) / "titlestest-XXXXXX").string();
    // mkdtemp fills the XXXXXX in place, so templ then holds the created folder's path.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    std::filesystem::create_directories(dir_ / "tmp");
    std::filesystem::create_directories(dir_ / "app");
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    ui::SetProgramFolder(TV_STAGE_APP);

    // Start must report a positive value for the server to count as listening.
    ASSERT_GT(server_.Start(), 0);
    server_.SetRequireToken(false);
    ctx_.m_appPath = (dir_ / "app").string() + "/";
    ctx_.m_requrl = server_.BaseUrl();
    ctx_.m_upurl = server_.UploadUrl();
    ctx_.m_wxurl = "http://wx.test";
    ctx_.m_xcurl = "http://xc.test/h5";
    ctx_.m_version = "1.0.3027";
    ctx_.m_nsrsbh = kTaxNo;
    ctx_.m_keyno = kKeyNo;
    ctx_.m_token = "T1";
    iniFile_ = (dir_ / "app" / "Tollvane.INI").string();
    SetProgramIniFile(iniFile_);

    fill::SetFillComponent([this](const std::string& request, const std::string&) {
      fillRequests_.push_back(request);
      return fillAnswer_;
    });
    plat::UiService::SetAnswerer([](const plat::BoxRequest& r) { return plat::UiService::DefaultAnswer(r); });
    plat::UiService::ClearRecorded();
  }

  void TearDown() override {
    // Waiting first lets usage events still on their way reach the server before it stops.
    WaitForUsageEvents();
    server_.Stop();
    fill::SetFillComponent(nullptr);
    titles::SetDebugTrace(nullptr);
    SetProgramIniFile("");
    plat::UiService::SetAnswerer(nullptr);
    // TMPDIR is restored before the folder it pointed into is removed.
    setenv("TMPDIR", savedTmp_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void WriteIni(const std::string& lines) {
    std::ofstream out(iniFile_, std::ios::binary | std::ios::trunc);
    out << "[SETTING]\r\n" << lines;
  }

  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& b : plat::UiService::Recorded()) texts.push_back(b.text);
    return texts;
  }

  // dk.txt sits in Veltranelog under the temporary folder, so it lands inside this test's folder.
  std::filesystem::path DkFile() const { return dir_ / "tmp" / "Veltranelog" / "dk.txt"; }
  std::string DkPlain() const { return titles::DecipherPendingList(ReadFile(DkFile())); }

  std::filesystem::path dir_;
  std::string savedTmp_;
  std::string iniFile_;
  sim::CloudServer server_;
  AppContext ctx_;
  std::string fillAnswer_ = "<returncode>0</returncode><returnmsg>成功</returnmsg>";
  std::vector<std::string> fillRequests_;
  // The usage events that reached the cloud stand-in, in the order it received them.
  std::vector<std::string> Usage() {
    WaitForUsageEvents();
    std::vector<std::string> codes;
    // Each addUserOperateTj request contributes its TYPE field.
    for (const auto& r : server_.Requests("addUserOperateTj")) codes.push_back(r.Data("TYPE"));
    return codes;
  }
};

}  // namespace titletest
