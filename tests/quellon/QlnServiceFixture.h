#pragma once
// The service core in a per-test tree, with the cloud stand-in on a free loopback port, an
// account it knows, the program INI of a main program named "Tollvane", SERVER.INI pointing at
// the stand-in and a base.db3 made from the schema.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "BaseSchema.h"
#include "CloudServer.h"
#include "QlnTestSupport.h"
#include "ServiceCore.h"
#include "UiService.h"
#include "VeskDESComp.h"
#include "XmlProtocol.h"

namespace qlntest {

inline const std::string kTaxNo = "91330100MA2QLN001X";
inline const std::string kKeyNo = "661100223344";
inline const std::string kUser = "qln-user";
inline const std::string kPassword = "Pw+/=&中9z";

inline std::string EncryptedPassword(const std::string& plain) {
  TVeskDESComp des;
  return des.EncryStrHex(plain, DesPasswordKey());
}

// Makes <data>/base.db3 with the service's table.
inline void MakeBaseDb(const fs::path& file) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(quellon::CreateBaseSchema(db), 0);
  sqlite3_close(db);
}

// Rows of t_fppdf as "fpfm|fpdm|fphm|state|fpfile", in fpfm order.
inline std::vector<std::string> PdfRows(const fs::path& file) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "select fpfm, fpdm, fphm, state, fpfile from t_fppdf order by fpfm", -1, &st,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < 5; ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<Tree>();
    SetCloudTimeouts({3000, 10000});
    plat::UiService::ClearRecorded();
    plat::UiService::SetAnswerer([](const plat::BoxRequest& r) { return plat::UiService::DefaultAnswer(r); });
    ASSERT_GT(server_.Start(), 0);
    sim::CloudServer::Account account;
    account.taxNo = kTaxNo;
    account.user = kUser;
    account.password = kPassword;
    account.taxpayerName = "杭州服务测试有限公司";
    server_.AddAccount(account);

    tree_->Ini("sys.ini", {{"name", "Tollvane"}});
    tree_->Ini("SERVER.INI", {{"REQURL", server_.BaseUrl()}, {"UPURL", server_.UploadUrl()}}, "CONNECT");
    tree_->Ini("Tollvane.INI", {{"timelog", "1"},
                                {"zdkp_permin", "1"},
                                {"kpmode", "1"},
                                {"keyno", kKeyNo},
                                {"fpnsr", kTaxNo},
                                {"fpname", kUser},
                                {"fppwd", EncryptedPassword(kPassword)},
                                {"nsrname", "INI里的名称"}});
    MakeBaseDb(tree_->data() / "base.db3");
  }

  void TearDown() override {
    core_.reset();
    server_.Stop();
    plat::UiService::SetAnswerer(nullptr);
  }

  // A core on the tree, started (FormCreate) and with its clock and processes recorded.
  quellon::ServiceCore& Start(bool expectStarted = true) {
    core_ = std::make_unique<quellon::ServiceCore>(tree_->app());
    EXPECT_EQ(core_->FormCreate(), expectStarted);
    auto& ctx = core_->Context();
    ctx.processes.isRunning = [this](const std::string& exe) {
      std::lock_guard<std::mutex> lock(mutex_);
      looked_.push_back(exe);
      return mainRunning_;
    };
    ctx.processes.kill = [this](const std::string& exe) {
      std::lock_guard<std::mutex> lock(mutex_);
      killed_.push_back(exe);
      return true;
    };
    ctx.processes.killOutside = [this](const std::string& exe) {
      std::lock_guard<std::mutex> lock(mutex_);
      killed_.push_back("outside:" + exe);
      return true;
    };
    ctx.processes.start = [this](const std::string& program, const std::vector<std::string>& args,
                                 const std::string& folder) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      started_.push_back(line + " @" + folder);
      return 4242;
    };
    return *core_;
  }

  // Sets the wall clock and moves the steady clock by as much as the wall clock moved since the
  // first setting; StepWallClock then moves the wall clock alone, as a time sync does.
  void SetClock(TDateTime t) {
    if (!clockBase_) clockBase_ = t;
    const auto steady = std::chrono::steady_clock::time_point(std::chrono::hours(1)) +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - *clockBase_);
    const TDateTime wall = t + wallStep_;
    core_->Context().clock = [wall] { return wall; };
    core_->Context().steadyClock = [steady] { return steady; };
  }
  void StepWallClock(std::chrono::seconds step) { wallStep_ += step; }

  std::optional<TDateTime> clockBase_;
  std::chrono::seconds wallStep_{0};

  std::unique_ptr<Tree> tree_;
  sim::CloudServer server_;
  std::unique_ptr<quellon::ServiceCore> core_;
  std::mutex mutex_;
  bool mainRunning_ = true;
  std::vector<std::string> looked_, killed_, started_;
};

}  // namespace qlntest
