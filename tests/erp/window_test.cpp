// The window side: requests handed to a registered window with WM_ERP_REQUEST, the window's other
// messages (WM_APP_TERMINATE, the device change) and the disk check after a device change.
#include <atomic>
#include <string>
#include <vector>

#include "ErpTestSupport.h"
#include "WinMsg.h"

namespace erp_test {
namespace {

class ErpWindow : public ErpTest {
 public:
  void SetUp() override {
    ErpTest::SetUp();
    if (HasFatalFailure()) return;
    hooks_.terminate = [this] { ++terminated_; };
    hooks_.startCheckKey = [this] { ++checks_; };
    ASSERT_TRUE(window_.Register("TfrmMain", "erp-window-test", [this](const plat::WinMessage& m) -> intptr_t {
      if (m.msg == plat::WM_ERP_REQUEST) ++erpMessages_;
      return ErpWndProc(ctx_, service_.get(), m, hooks_).value_or(kInherited);
    }));
  }
  void TearDown() override {
    window_.Unregister();
    ErpTest::TearDown();
  }

  static constexpr intptr_t kInherited = -7;
  plat::MessageWindow window_;
  ErpWindowHooks hooks_;
  std::atomic<int> terminated_{0};
  std::atomic<int> checks_{0};
  std::atomic<int> erpMessages_{0};
};

TEST_F(ErpWindow, RequestsReachTheDispatcherThroughTheWindow) {
  Start();
  service_->SetTargetWindow(window_.Handle());
  std::vector<std::string> texts;
  service_->SetServiceTextHook([&](const std::string& t) { texts.push_back(t); });

  const fs::path job = Job("WIN1");
  EXPECT_EQ(Ask(FilekpRequest(job.string())), FilekpReply(0));
  EXPECT_EQ(erpMessages_, 1);
  EXPECT_FALSE(fs::exists(job));
  ASSERT_TRUE(PumpUntil([&] { return texts.size() == 2; }));
  EXPECT_EQ(texts, (std::vector<std::string>{"正在执行开票...", "服务已启动..."}));

  // Messages that carry no request of a waiting connection do nothing: another wParam, an
  // unknown ticket, the ticket 0 of a plain SendMessage.
  for (auto [w, l] : std::vector<std::pair<intptr_t, intptr_t>>{{1, 0}, {0, 12345}, {0, 0}}) {
    EXPECT_EQ(plat::SendMessage(window_.Handle(), plat::WM_ERP_REQUEST, w, l), 0);
  }
  EXPECT_EQ(service_->GetCounters().dispatched, 1);
  EXPECT_FALSE(ctx_.m_busy);
  EXPECT_EQ(Calls("FPKJ"), 1);
}

TEST_F(ErpWindow, TerminateAndDeviceChange) {
  EXPECT_EQ(plat::SendMessage(window_.Handle(), plat::WM_APP_TERMINATE, 0, 0), 0);
  EXPECT_EQ(terminated_, 1);

  struct Case {
    bool started;
    std::string keytype;
    intptr_t wParam;
    bool handled;
    int checks;
  };
  const std::vector<Case> cases = {
      {true, "0", plat::DBT_DEVNODES_CHANGED, true, 1},   // tax-control disk, window shown
      {true, "1", plat::DBT_DEVNODES_CHANGED, true, 0},   // golden tax disk
      {false, "0", plat::DBT_DEVNODES_CHANGED, true, 0},  // window not shown yet
      {true, "", plat::DBT_DEVNODES_CHANGED, true, 0},    // disk kind not chosen
      {true, "0", 0x8000, false, 0},                      // another device event: passed on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.started) + " keytype=" + c.keytype + " wParam=" + std::to_string(c.wParam));
    ctx_.m_started = c.started;
    ctx_.m_keytype = c.keytype;
    ctx_.m_askOnClose = true;
    checks_ = 0;
    const intptr_t r = plat::SendMessage(window_.Handle(), plat::WM_DEVICECHANGE, c.wParam, 0);
    EXPECT_EQ(r, c.handled ? 0 : kInherited);
    EXPECT_EQ(ctx_.m_askOnClose.load(), !c.handled);
    EXPECT_EQ(checks_, c.checks);
  }
  EXPECT_NE(DayLog().find("检测钥匙拔插： \r\n正在进行USB拔插操作"), std::string::npos);
  // Messages of no concern go to the inherited procedure.
  EXPECT_EQ(plat::SendMessage(window_.Handle(), plat::WM_USER + 1, 0, 0), kInherited);
}

}  // namespace
}  // namespace erp_test
