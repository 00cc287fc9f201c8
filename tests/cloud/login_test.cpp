// The login routine: account or device road, what a login leaves in the context, the silent
// re-login, and that no password or token reaches a day log or a trace.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "BrInvoice.h"
#include "CloudTestUtil.h"
#include "Gbk.h"
#include "LogFile.h"

using cloudtest::CloudTest;
using cloudtest::kKeyNo;
using cloudtest::kPassword;
using cloudtest::kTaxNo;
using cloudtest::kUser;
using sim::CloudServer;

namespace {

// A stand-in disk manager: only its address is looked at.
std::shared_ptr<CSKPMgr> FakeManager(int* counter) {
  // Counts how often the factory asked for a manager.
  ++*counter;
  static int marker = 0;
  // The aliasing shared_ptr constructor gives a control block that owns a heap int while get()
  // returns the static marker's address. Every manager returned therefore has the same non-null
  // address, and releasing it frees only the int.
  return std::shared_ptr<CSKPMgr>(std::make_shared<int>(0), reinterpret_cast<CSKPMgr*>(&marker));
}

}  // namespace

TEST_F(CloudTest, AccountLoginFillsTheContextAndBuildsTheAddresses) {
  int made = 0;
  // The factory must be handed the context's SKPLib path. The folder is created below because, as
  // LoginRoadAndFailures shows, no manager is made without it.
  SetSkpMgrFactory([&](const std::string& folder) {
    EXPECT_EQ(folder, ctx_.m_skpLibPath);
    return FakeManager(&made);
  });
  std::filesystem::create_directories(ctx_.m_skpLibPath);

  // true lets failures show a message box; LastLoginError gives the reason if the assertion fails.
  ASSERT_TRUE(LoginToCloud(ctx_, MakeLoginInfo(kUser, kPassword, kTaxNo), true)) << LastLoginError();
  EXPECT_TRUE(ctx_.m_isLogin);
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(ctx_.SkpMgr());
  EXPECT_EQ(ctx_.m_fpname.get(), kUser);
  EXPECT_EQ(ctx_.m_last_user.get(), kUser);
  EXPECT_EQ(ctx_.m_token.get(), server_.LastToken());

  const auto requests = server_.Requests();
  // An account login makes three requests: UserLogin, then two getDesEncrypt calls with the same
  // key, one on "TP77,1" and one on the key number.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].action, "UserLogin");
  EXPECT_EQ(requests[1].action, "getDesEncrypt");
  EXPECT_EQ(requests[1].Data("ENCRYPT"), "TP77,1");
  EXPECT_EQ(requests[1].Data("KEY"), "Rk3mQp8w");
  EXPECT_EQ(requests[2].Data("ENCRYPT"), kKeyNo);

  // The server computes both codes by itself. The bind URL carries the first code, username U88
  // and the tax number; the remark QR URL carries an empty remark and the second code.
  const std::string code1 = CloudServer::DesEncryptOf("TP77,1", "Rk3mQp8w");
  const std::string code2 = CloudServer::DesEncryptOf(kKeyNo, "Rk3mQp8w");
  EXPECT_EQ(ctx_.m_bindUrl.get(), "http://wx.invalid/Halvex-wechat/weixin/zhbd/skpbd1.html?code=" + code1 +
                                      "&username=U88&nsrsbh=" + kTaxNo);
  EXPECT_EQ(ctx_.m_remarkQrUrl.get(), "http://wx.invalid/Halvex-wechat/weixin/wyfp/vexa.html?remark=&code=" + code2);

  // A manager that exists is kept.
  ASSERT_TRUE(LoginToCloud(ctx_, MakeLoginInfo(kUser, kPassword, kTaxNo), true));
  // Still 1: the second login keeps the manager already in the context instead of asking the
  // factory again.
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(plat::UiService::Recorded().empty());
}

TEST_F(CloudTest, DeviceLoginMakesTheManagerButIsNoAccountLogin) {
  int made = 0;
  SetSkpMgrFactory([&](const std::string&) { return FakeManager(&made); });
  std::filesystem::create_directories(ctx_.m_skpLibPath);
  ctx_.m_isLogin = true;  // cleared by every attempt

  // The key number as user and the device code as password take the device road. It sends
  // vexaLogin instead of UserLogin, makes the manager and leaves m_isLogin false, while
  // IsDeviceLogin reports true.
  ASSERT_TRUE(LoginToCloud(ctx_, MakeLoginInfo(kKeyNo, ctx_.m_deviceCode, kTaxNo), true)) << LastLoginError();
  EXPECT_FALSE(ctx_.m_isLogin);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(server_.Requests()[0].action, "vexaLogin");
  EXPECT_EQ(server_.Count("UserLogin"), 0);
  EXPECT_TRUE(IsDeviceLogin(ctx_));
}

TEST_F(CloudTest, LoginRoadAndFailures) {
  int made = 0;
  SetSkpMgrFactory([&](const std::string&) { return FakeManager(&made); });  // SKPLib does not exist

  // The device user with another password goes the account road.
  EXPECT_FALSE(LoginToCloud(ctx_, MakeLoginInfo(kKeyNo, "not-the-code", kTaxNo), true));
  // The key number with a wrong password is no device login, so it goes to UserLogin and fails
  // with one error-icon box. The tried name still stays in m_fpname.
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].action, "UserLogin");
  ASSERT_EQ(plat::UiService::Recorded().size(), 1u);
  EXPECT_EQ(plat::UiService::Recorded()[0].text, "登录失败,用户名或密码错误");
  EXPECT_EQ(plat::UiService::Recorded()[0].icon, plat::BoxIcon::Error);
  EXPECT_EQ(ctx_.m_fpname.get(), kKeyNo);
  EXPECT_FALSE(ctx_.m_isLogin);

  // Silent, and the tried values stay in the context.
  plat::UiService::ClearRecorded();
  // false suppresses the box. The reason is still kept for LastLoginError, and the tried name and
  // tax number stay in the context.
  EXPECT_FALSE(LoginToCloud(ctx_, MakeLoginInfo("bob", "x", "9133TRIED"), false));
  EXPECT_TRUE(plat::UiService::Recorded().empty());
  EXPECT_EQ(LastLoginError(), "用户名或密码错误");
  EXPECT_EQ(ctx_.m_fpname.get(), "bob");
  EXPECT_EQ(ctx_.m_nsrsbh.get(), "9133TRIED");

  // Without the SKPLib folder no manager is made; a failed code request leaves empty codes.
  ctx_.m_nsrsbh = kTaxNo;
  // Both getDesEncrypt calls are answered with error 1001 (count 2), so both codes are empty and
  // the bind URL has nothing after code=.
  server_.Script("getDesEncrypt", CloudServer::Code(1001, "x"), 2);
  ASSERT_TRUE(LoginToCloud(ctx_, MakeLoginInfo(kUser, kPassword, kTaxNo), true));
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(ctx_.SkpMgr());
  EXPECT_EQ(ctx_.m_bindUrl.get(), "http://wx.invalid/Halvex-wechat/weixin/zhbd/skpbd1.html?code=&username=U88&nsrsbh=" + kTaxNo);

  // The transport's reason reaches the box too.
  plat::UiService::ClearRecorded();
  // An empty body with status 500, scripted for every call (-1), puts the transport's reason after
  // the failure prefix in the box.
  server_.Script("UserLogin", CloudServer::Raw("", 500), -1);
  EXPECT_FALSE(LoginToCloud(ctx_, MakeLoginInfo(kUser, kPassword, kTaxNo), true));
  ASSERT_EQ(plat::UiService::Recorded().size(), 1u);
  EXPECT_EQ(plat::UiService::Recorded()[0].text, "登录失败,访问UserLogin错误: http 500");
}

TEST_F(CloudTest, SilentReloginRenewsAccountAndDeviceLogins) {
  LogIn();
  // Expiring the tokens forces SilentRelogin to log in again with the stored name and password,
  // the password sent as USER_PWD.
  server_.ExpireTokens();
  EXPECT_TRUE(SilentRelogin(ctx_));
  EXPECT_TRUE(ctx_.m_isLogin);
  EXPECT_EQ(server_.Requests()[0].action, "UserLogin");
  EXPECT_EQ(server_.Requests()[0].Data("USER_PWD"), kPassword);

  // A device login from yesterday's start-up: its stored password is no longer valid.
  ctx_.m_isLogin = false;
  ctx_.m_last_user = kKeyNo;
  ASSERT_TRUE(LoginToCloud(ctx_, MakeLoginInfo(kKeyNo, ctx_.m_deviceCode, kTaxNo), false));
  // Spoiling the device code and clearing the password shows what SilentRelogin does with
  // m_last_user set to the key number. It rebuilds the device code from the tax number, key number
  // and today's date, and goes the vexaLogin road.
  ctx_.m_deviceCode = "ANY-OLD-CODE";
  ctx_.m_fppwd = "";
  server_.ClearRequests();
  EXPECT_TRUE(SilentRelogin(ctx_)) << LastLoginError();
  EXPECT_FALSE(ctx_.m_isLogin);
  EXPECT_EQ(ctx_.m_deviceCode, MakeDeviceCode(kTaxNo, kKeyNo, NowDateTime()));
  ASSERT_FALSE(server_.Requests().empty());
  EXPECT_EQ(server_.Requests()[0].action, "vexaLogin");
  EXPECT_EQ(server_.Count("UserLogin"), 0);

  // An account whose stored password no longer works fails silently.
  ctx_.m_fpname = kUser;
  // Back on the account road with a wrong password: false and no box. The day log, GBK and named
  // by today's date, still records that re-login began.
  ctx_.m_fppwd = "changed";
  plat::UiService::ClearRecorded();
  EXPECT_FALSE(SilentRelogin(ctx_));
  EXPECT_TRUE(plat::UiService::Recorded().empty());
  const std::string log = plat::GbkToUtf8(cloudtest::ReadFile(LogFolderPath() + "log_" + FormatYyyymmdd(NowDateTime()) + ".txt"));
  EXPECT_NE(log.find("开始重新登陆...."), std::string::npos);
}

TEST_F(CloudTest, NoPasswordOrTokenInDayLogsOrTraces) {
  std::vector<std::string> traces;
  // The trace callback may be called from other threads, so pushes are locked.
  std::mutex traceMutex;
  SetCloudTrace([&](const std::string& t) {
    std::lock_guard<std::mutex> lock(traceMutex);
    traces.push_back(t);
  });
  // The awkward-character password and the device code are included, and each token is added as a
  // login yields it.
  std::vector<std::string> secrets = {kPassword, "Pw+/=&amp;中1x", "Wr0ng-Secret", ctx_.m_deviceCode};

  ASSERT_TRUE(LoginToCloud(ctx_, MakeLoginInfo(kUser, kPassword, kTaxNo), true));
  secrets.push_back(ctx_.m_token.get());
  // A wrong password is included so a failed attempt's password is checked too.
  EXPECT_FALSE(LoginToCloud(ctx_, MakeLoginInfo(kUser, "Wr0ng-Secret", kTaxNo), false));
  ctx_.m_last_user = kKeyNo;
  ASSERT_TRUE(LoginToCloud(ctx_, MakeLoginInfo(kKeyNo, ctx_.m_deviceCode, kTaxNo), false));
  secrets.push_back(ctx_.m_token.get());
  BrInvoice invoice(ctx_);
  std::string key, text;
  EXPECT_EQ(invoice.GetWaitTitle(true, key, text), 0);  // sends the token with logging on

  // The last login goes the network-library road so its logging is covered as well.
  UseWistrel();
  ASSERT_TRUE(LoginToCloud(ctx_, MakeLoginInfo(kUser, kPassword, kTaxNo), false));
  secrets.push_back(ctx_.m_token.get());

  std::string all;
  // Every regular file under tmp is converted from GBK, and that conversion must succeed before
  // the texts are joined for the search.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "tmp")) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = cloudtest::ReadFile(entry.path());
    std::string utf8;
    ASSERT_TRUE(plat::GbkToUtf8(bytes, utf8)) << entry.path();
    all += utf8;
  }
  // These prove requests were logged, so the absence checks below cannot pass on an empty log.
  ASSERT_NE(all.find("UserLogin"), std::string::npos);  // the requests were logged
  ASSERT_NE(all.find("vexaLogin"), std::string::npos);
  ASSERT_FALSE(traces.empty());
  for (const std::string& secret : secrets) {
    // find on an empty string returns 0, so an empty secret would always be "found"; each must be
    // non-empty.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    for (const std::string& t : traces) EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in " << t;
  }
}

TEST(CloudLocalIp, EmptyOrAnAddressBeginningWith192) {
  const std::string ip = GetLocalIp();
  // No suitable address means there is nothing to check.
  if (ip.empty()) return;
  // rfind at position 0 tests only the prefix. inet_pton returns 1 only for valid dotted IPv4
  // text.
  EXPECT_EQ(ip.rfind("192", 0), 0u);
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &address), 1);
}
