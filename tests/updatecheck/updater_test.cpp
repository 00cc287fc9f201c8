// The updater started as a real process from the program folder.
#include <gtest/gtest.h>

#include "UpdateCheckTestSupport.h"

namespace {

class UpdaterTest : public uctest::UpdateCheckTest {};

TEST_F(UpdaterTest, StartsFromTheProgramFolderWithTheUpdateCommandLine) {
  InstallFakeUpgrade();
  // Started from elsewhere: the program folder is still where the updater is found and runs.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "tmp");
  const int pid = shell::StartUpgradeProcess(ctx_, 987654);
  std::filesystem::current_path(previous);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(uctest::WaitFor([&] { return std::filesystem::exists(UpgradeRecord()); }));
  EXPECT_EQ(uctest::ReadFile(UpgradeRecord()), "action=update;hwnd=987654\nTV_SHOW=show\n");
}

TEST_F(UpdaterTest, MissingUpdaterIsReported) {
  EXPECT_EQ(shell::StartUpgradeProcess(ctx_, 1), -1);
}

TEST_F(UpdaterTest, RecordsTheRunningVersion) {
  ctx_.m_version = "1.0.3027";
  ASSERT_TRUE(shell::WriteRunningVersion(ctx_));
  plat::TIniFile ini(Ini());
  EXPECT_EQ(ini.ReadString("INFO", "VER", ""), "1.0.3027");
  EXPECT_EQ(ini.ReadString("SETTING", "fpname", ""), "tester");  // other keys stay

  SetProgramIniFile((dir_ / "missing" / "Tollvane.INI").string());
  EXPECT_FALSE(shell::WriteRunningVersion(ctx_));
}

}  // namespace
