// The run-time library loaders on real libraries: Varnock from the staged CALib folder with the
// certificate-device stand-in behind it, and the settings module Quarnel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Base64.h"
#include "Common.h"
#include "Gbk.h"
#include "Quarnel.h"
#include "ShellTestUtil.h"
#include "VarnockMgr.h"

using namespace shelltest;

namespace {

class VarnockLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.UseForThisProcess();
    state_ = tree_.Root() / "CertDevice.ini";
    ::setenv("CERTDEVICE_STATE", state_.c_str(), 1);
    fs::create_directories(tree_.Root() / "elsewhere");
    fs::current_path(tree_.Root() / "elsewhere");
  }
  void TearDown() override { ::unsetenv("CERTDEVICE_STATE"); }

  // Writes the whole state file anew on each call: the given device lines, then a fixed [cert]
  // section, so deviceLines must end in "\r\n" itself or its last line runs into the "[cert]"
  // header.
  void Device(const std::string& deviceLines) {
    WriteFile(state_, "[device]\r\n" + deviceLines + "[cert]\r\n71=91330100MA2KTEST01\r\n69=TK661700000001\r\n");
  }
  // The access constant goes to Get_CAInfo Base64-encoded, and the GBK reply is turned into UTF-8
  // so the tests can compare it with UTF-8 literals.
  static std::string Ask(CVarnockMgr& mgr, const std::string& constant = "VnCA") {
    const std::string key = Base64Encode(constant);
    return plat::GbkToUtf8(mgr.Get_CAInfo(key.c_str()));
  }

  TempTree tree_;
  fs::path state_;
};

TEST_F(VarnockLoaderTest, LoadsFromTheLibraryFolderAndGivesTheCertificateNumbers) {
  Device("present=1\r\n");
  const fs::path before = fs::current_path();
  CVarnockMgr mgr(StageApp() / "CALib" / "Varnock.dll", StageApp() / "CALib");
  ASSERT_TRUE(mgr.IsLoaded()) << mgr.LastError();
  ASSERT_NE(mgr.Get_CAInfo, nullptr);
  EXPECT_EQ(fs::current_path(), before);  // the folder is current only while loading

  const std::string reply = Ask(mgr);
  EXPECT_EQ(GetTagValue(reply, "retcode"), "000");
  EXPECT_EQ(GetTagValue(reply, "nsrsbh"), "91330100MA2KTEST01");
  EXPECT_EQ(GetTagValue(reply, "keyno"), "TK661700000001");
}

TEST_F(VarnockLoaderTest, DeviceFaultsComeBackAsFailureReplies) {
  CVarnockMgr mgr(StageApp() / "CALib" / "Varnock.dll", StageApp() / "CALib");
  ASSERT_TRUE(mgr.IsLoaded());
  const std::pair<const char*, const char*> cases[] = {
      {"present=0\r\n", "密码设备打开失败"},
      {"present=1\r\nread_error=167772164\r\n", "证书读取失败"},
  };
  // One loaded manager serves every case; Device rewrites the state file between the calls, so
  // each Ask sees the new device state without a reload.
  for (const auto& [device, message] : cases) {
    Device(device);
    const std::string reply = Ask(mgr);
    EXPECT_EQ(GetTagValue(reply, "retcode"), "001") << device;
    EXPECT_EQ(GetTagValue(reply, "retmsg"), message);
    EXPECT_EQ(GetTagValue(reply, "keyno"), "");
  }
  // A wrong access constant never reaches the device, and the reply does not tell the right one.
  Device("present=1\r\n");
  // "Nope" is encoded just as "VnCA" is, so only the constant differs from the good request, and
  // the check below makes sure the reply never echoes the right one.
  const std::string reply = Ask(mgr, "Nope");
  EXPECT_EQ(GetTagValue(reply, "retcode"), "001");
  EXPECT_EQ(reply.find("VnCA"), std::string::npos);
}

TEST_F(VarnockLoaderTest, AMissingLibraryLeavesTheLoaderEmptyAndTheFolderAsItWas) {
  const fs::path before = fs::current_path();
  // The library path points into the temp tree's CALib, which SetUp never creates, while the
  // folder argument is the real staged one.
  CVarnockMgr mgr(tree_.Root() / "CALib" / "Varnock.dll", StageApp() / "CALib");
  EXPECT_FALSE(mgr.IsLoaded());
  EXPECT_EQ(mgr.Get_CAInfo, nullptr);
  EXPECT_FALSE(mgr.LastError().empty());
  EXPECT_EQ(fs::current_path(), before);

  // Here only the current folder is checked; whether this loader loaded is not asserted.
  CVarnockMgr noFolder(StageApp() / "CALib" / "Varnock.dll", tree_.Root() / "no-such-folder");
  EXPECT_EQ(fs::current_path(), before);
}

TEST_F(VarnockLoaderTest, ALibraryWithoutTheExportIsLoadedWithAnEmptyEntry) {
  // decodecert.dll is a real staged library that loads but lacks the export, so loading and
  // binding are seen to fail apart.
  CVarnockMgr mgr(StageApp() / "CALib" / "decodecert.dll", StageApp() / "CALib");
  EXPECT_TRUE(mgr.IsLoaded());
  EXPECT_EQ(mgr.Get_CAInfo, nullptr);
}

TEST(QuarnelLoader, BindsLoadModuleLibWhenTheLibraryHasIt) {
  CQuarnel quarnel(fs::path(QUARNEL_TEST_DIR) / "Quarnel.dll");
  ASSERT_TRUE(quarnel.IsLoaded()) << quarnel.LastError();
  ASSERT_NE(quarnel.LoadModuleLib, nullptr);
  EXPECT_STREQ(quarnel.LoadModuleLib("", "CODE42"), "loaded:CODE42");
}

TEST(QuarnelLoader, WithoutTheExportTheLibraryIsHeldButNothingIsBound) {
  CQuarnel quarnel(fs::path(QUARNEL_BARE_TEST_DIR) / "Quarnel.dll");
  EXPECT_TRUE(quarnel.IsLoaded());
  EXPECT_EQ(quarnel.LoadModuleLib, nullptr);
}

TEST(QuarnelLoader, NoQuarnelAnywhereGivesNotLoaded) {
  // The default name: the test program's folder and the system's library path have none.
  CQuarnel quarnel;
  EXPECT_FALSE(quarnel.IsLoaded());
  EXPECT_EQ(quarnel.LoadModuleLib, nullptr);
}

}  // namespace
