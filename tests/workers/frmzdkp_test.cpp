// The invoicing worker window itself: its messages, busy flags, timers, INI reading, visibility and
// shut-down. The workers here run with plugged-in steps that the tests watch; the real issuing
// roads are in issue_road_test.cpp.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "FillRequest.h"
#include "WorkersTestSupport.h"

namespace zdk_test {
namespace {

using ZdkpFormTest = ZdkpTest;

// Counts the plugged-in steps each worker kind ran.
struct Counted {
  // The counters are atomic because the steps run inside the form's workers while the test thread
  // reads them.
  std::atomic<int> fill{0}, waitTitle{0}, reconnect{0}, upload{0};
  std::atomic<bool> fillLog{false};
  // The lambdas capture this, so the Counted object must outlive any form built from these hooks.
  // Each step only counts its run and reports 0.
  ZDKPHooks Hooks() {
    ZDKPHooks h;
    h.fillWXTitle = [this](TfrmZDKP&, bool log) {
      fillLog = log;
      ++fill;
      return 0;
    };
    h.waitTitleWork = [this](TfrmZDKP&) { ++waitTitle; };
    h.reconnectMqtt = [this](AppContext&) { ++reconnect; };
    h.uploadSkFile = [this](AppContext&, const std::string&) {
      ++upload;
      return 0;
    };
    return h;
  }
};

// Each row is sent to the same form, and the counters and the server's request log are reset
// first, so a row checks only what its own message started. For example, FILLTITLE with wParam 1
// answers 1 and starts no fill. With wParam 0 it answers 0 and runs one fill. With wParam 2 or -1
// it starts nothing.
TEST_F(ZdkpFormTest, EachMessageStartsItsWorkerOrAnswers) {
  struct Case {
    uint32_t msg;
    intptr_t wParam;
    intptr_t result;
    int fills, waitTitles, getInvoiceData;
  } cases[] = {
      {plat::WM_ZDKP_FILLTITLE, 0, 0, 1, 0, 0},
      {plat::WM_ZDKP_FILLTITLE, 1, 1, 0, 0, 0},  // "the window is there"
      {plat::WM_ZDKP_FILLTITLE, 2, 0, 0, 0, 0},
      {plat::WM_ZDKP_FILLTITLE, -1, 0, 0, 0, 0},
      {plat::WM_ZDKP_AUTOISSUE, 7, 0, 0, 0, 1},
      {plat::WM_ZDKP_WAITTITLE, 0, 0, 0, 1, 0},
      {plat::WM_ZDKP_LOCALISSUE, 3, 0, 0, 0, 0},
      {plat::WM_USER + 107, 0, 0, 0, 0, 0},  // not one of the form's
      {plat::WM_ERP_REQUEST, 0, 0, 0, 0, 0},
  };
  Counted counted;
  // This is set before MakeForm because the form copies the log switch when it is created, and the
  // fillLog check at the end depends on that copy.
  ctx_.m_timelog = true;
  MakeForm(counted.Hooks());
  for (const Case& c : cases) {
    SCOPED_TRACE("message " + std::to_string(c.msg) + " wParam " + std::to_string(c.wParam));
    counted.fill = 0;
    counted.waitTitle = 0;
    server_.ClearRequests();
    EXPECT_EQ(Send(c.msg, c.wParam), c.result);
    // This is an ASSERT because a worker still running would leave counts read mid-run and carry
    // them into the next row.
    ASSERT_TRUE(WorkersDone());
    EXPECT_EQ(counted.fill, c.fills);
    EXPECT_EQ(counted.waitTitle, c.waitTitles);
    // Only the AUTOISSUE row, with wParam 7, expects exactly one getInvoiceData request.
    EXPECT_EQ(server_.Count("getInvoiceData"), c.getInvoiceData);
  }
  EXPECT_TRUE(counted.fillLog);  // the form's copy of the log switch goes to the title fill
  // No message in the table reaches the reconnect step or the result-file upload step.
  EXPECT_EQ(counted.reconnect, 0);
  EXPECT_EQ(counted.upload, 0);
}

// The fill component records each request and answers with the current value of answer, which is
// changed part way to turn an accepted fill into a refused one.
TEST_F(ZdkpFormTest, TheTitleMessageFillsEachNewWeChatTitleOnce) {
  std::vector<std::string> requests;
  std::mutex requestsMutex;
  std::string answer = "<returncode>0</returncode><returnmsg>成功</returnmsg>";
  // The request list is locked because the component is called from a fill worker while fillOnce
  // reads the list's size.
  fill::SetFillComponent([&](const std::string& request, const std::string&) {
    std::lock_guard<std::mutex> lock(requestsMutex);
    requests.push_back(request);
    return answer;
  });
  const std::string json =
      R"({"fkfMc":"北京某某科技有限公司","fkfSbh":"91110000600000000X","fkfdz":"北京","telephone":"010",)"
      R"("bankname":"建设银行","bankcount":"1100"})";
  TfrmZDKP& form = MakeForm();
  // fillOnce queues one title under the key, sends the fill message and waits for the workers. It
  // returns the running total of requests that reached the component, not the count for this call
  // alone.
  auto fillOnce = [&](const std::string& key) {
    server_.QueueWXTitle(key, json);
    Send(plat::WM_ZDKP_FILLTITLE, 0);
    EXPECT_TRUE(WorkersDone());
    EXPECT_FALSE(form.m_fillTitleBusy);
    std::lock_guard<std::mutex> lock(requestsMutex);
    return requests.size();
  };

  EXPECT_EQ(fillOnce("K1"), 1u);
  EXPECT_NE(requests[0].find("<ghdwmc>北京某某科技有限公司</ghdwmc>"), std::string::npos) << requests[0];
  EXPECT_EQ(form.m_wxTitleKey.get(), "K1");
  // getWXTitle is still asked the second time, but the key equals the last filled one, so no
  // request reaches the component and the total stays 1.
  EXPECT_EQ(fillOnce("K1"), 1u) << "the same title is not filled twice";
  // A title the component refuses is taken again next time: the key goes back to the last one.
  answer = "<returncode>1</returncode><returnmsg>窗口未打开</returnmsg>";
  // K2 does reach the component, making 2 requests, but the nonzero returncode leaves K1 as both
  // the current key and the last key.
  EXPECT_EQ(fillOnce("K2"), 2u);
  EXPECT_EQ(form.m_wxTitleKey.get(), "K1");
  EXPECT_EQ(form.m_wxTitleLastKey.get(), "K1");
  // There is one title fetch per fillOnce call, whether the title was filled, skipped or refused.
  EXPECT_EQ(server_.Count("getWXTitle"), 3);
  fill::SetFillComponent(nullptr);

  // The waiting-title fetch is plugged in by the title code; without it 1134 starts nothing.
  EXPECT_EQ(Send(plat::WM_ZDKP_WAITTITLE, 0), 0);
  // No worker is running right after the send, so none was started, as opposed to one that has
  // already ended.
  EXPECT_EQ(form.RunningWorkers(), 0u);
  EXPECT_FALSE(form.m_waitTitleBusy);
}

// Gates hold each fill inside its step, so the busy flag can be watched with two fills running,
// then one, then none.
TEST_F(ZdkpFormTest, BusyFlagsLastWhileAnyWorkerOfTheKindRunsAndEndEvenWhenItFails) {
  Gate first, second;
  std::atomic<int> entered{0};
  ZDKPHooks hooks;
  // n numbers the runs in the order they enter. The first run waits on first. The second waits on
  // second and then throws, so the last worker to end is a failing one.
  hooks.fillWXTitle = [&](TfrmZDKP& form, bool) -> int {
    const int n = ++entered;
    EXPECT_TRUE(form.m_fillTitleBusy);
    (n == 1 ? first : second).Wait();
    if (n == 2) throw std::runtime_error("title service down");
    return 0;
  };
  TfrmZDKP& form = MakeForm(hooks);
  EXPECT_FALSE(form.m_fillTitleBusy);

  // Two at once: the handler does not test the flag, so both run side by side.
  Send(plat::WM_ZDKP_FILLTITLE, 0);
  Send(plat::WM_ZDKP_FILLTITLE, 0);
  ASSERT_TRUE(PumpUntil([&] { return entered == 2; }));
  EXPECT_TRUE(form.m_fillTitleBusy);
  first.Open();
  // With one of the two fills still running the flag stays set, so it is not cleared by whichever
  // worker ends first.
  PumpUntil([&] { return form.RunningWorkers() == 1; });
  EXPECT_TRUE(form.m_fillTitleBusy) << "one title fill is still working";
  second.Open();  // this one throws
  ASSERT_TRUE(WorkersDone());
  EXPECT_FALSE(form.m_fillTitleBusy);

  // The form goes on after a failed worker.
  EXPECT_EQ(Send(plat::WM_ZDKP_FILLTITLE, 1), 1);
}

TEST_F(ZdkpFormTest, TheReconnectFlagEndsAfterAFailedReconnection) {
  std::atomic<int> calls{0};
  ZDKPHooks hooks;
  hooks.reconnectMqtt = [&](AppContext&) {
    ++calls;
    throw std::runtime_error("no broker");
  };
  TfrmZDKP& form = MakeForm(hooks);
  // The check is started directly through CheckMQTTThread::Start, not by the timer, and its only
  // step throws.
  ASSERT_TRUE(CheckMQTTThread::Start(form));
  ASSERT_TRUE(WorkersDone());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(form.m_checkMqttBusy);
  // ... so the timer's next check is not blocked for the rest of the run.
  ctx_.m_nsrsbh = "91330100MA2KTEST01";
  ctx_.m_is_zdkp_permin = true;
  ctx_.m_mqttState = -1;
  EXPECT_TRUE(form.MqttCheckDue());
}

// Each row changes one condition from the first. Only the first row gives true: a taxpayer number,
// automatic invoicing on, mqmode 1, state -1 and no check running.
TEST_F(ZdkpFormTest, TheReconnectCheckStartsOnlyWhenEveryConditionHolds) {
  struct Case {
    const char* name;
    std::string nsrsbh;
    bool permin;
    int mqmode, state;
    bool busy, due;
  } cases[] = {
      {"all conditions", "9133", true, 1, -1, false, true},
      {"no taxpayer number", "", true, 1, -1, false, false},
      {"automatic invoicing off", "9133", false, 1, -1, false, false},
      {"push client switched off", "9133", true, 0, -1, false, false},
      {"connected", "9133", true, 1, 0, false, false},
      {"a check is running", "9133", true, 1, -1, true, false},
  };
  TfrmZDKP& form = MakeForm();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.m_nsrsbh = c.nsrsbh;
    ctx_.m_is_zdkp_permin = c.permin;
    ctx_.m_mqmode = c.mqmode;
    ctx_.m_mqttState = c.state;
    form.m_checkMqttBusy = c.busy;
    EXPECT_EQ(form.MqttCheckDue(), c.due);
  }
  // The last row set the flag by hand with no worker behind it, so it is put back before the form
  // goes.
  form.m_checkMqttBusy = false;
}

TEST_F(ZdkpFormTest, TheTimerRunsTheReconnectionWhileTheClientIsNotConnected) {
  ctx_.m_nsrsbh = "91330100MA2KTEST01";
  ctx_.m_is_zdkp_permin = true;
  ctx_.m_mqttState = -1;
  std::atomic<int> calls{0};
  std::vector<std::string> tips;
  std::mutex tipsMutex;
  ctx_.ui.setMqttTipText = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(tipsMutex);
    tips.push_back(text);
  };
  ZDKPHooks hooks;
  hooks.reconnectMqtt = [&](AppContext& ctx) {
    // Because this step connects on its second call, exactly two reconnections and two tips are
    // expected.
    if (++calls == 2) ctx.m_mqttState = 0;  // the second attempt connects
  };
  TfrmZDKP& form = MakeForm(hooks);
  ASSERT_TRUE(form.tmZDKP->isActive());
  EXPECT_EQ(form.tmZDKP->interval(), TfrmZDKP::kCheckIntervalMs);
  // The default interval is checked first, and only then shortened to 20 ms so the ticks come
  // quickly.
  form.tmZDKP->setInterval(20);
  ASSERT_TRUE(PumpUntil([&] { return ctx_.m_mqttState == 0; }));
  // At 20 ms a tick, about ten more ticks pass here. calls must stay at 2 because the state is now
  // 0.
  PumpFor(200ms);  // connected: further ticks start nothing
  EXPECT_TRUE(WorkersDone());
  EXPECT_EQ(calls, 2);
  std::lock_guard<std::mutex> lock(tipsMutex);
  EXPECT_EQ(tips, (std::vector<std::string>{"开始重连...", "开始重连..."}));
}

// A new form is built for each row. Only a non-empty taxpayer number together with automatic
// invoicing on leaves tmZDKP active.
TEST_F(ZdkpFormTest, TheReconnectTimerRunsOnlyWhenAutomaticInvoicingWasOnAtCreation) {
  struct Case {
    std::string nsrsbh;
    bool permin, active;
  } cases[] = {{"9133", true, true}, {"9133", false, false}, {"", true, false}};
  for (const Case& c : cases) {
    ctx_.m_nsrsbh = c.nsrsbh;
    ctx_.m_is_zdkp_permin = c.permin;
    TfrmZDKP& form = MakeForm();
    EXPECT_EQ(form.tmZDKP->isActive(), c.active) << c.nsrsbh << " " << c.permin;
    // The timers that never run.
    for (QTimer* t : {form.tmCheck, form.tmDKTitle, form.tmZDKPLocal, form.tmSK, form.tmZDKPLocalDB})
      EXPECT_FALSE(t->isActive()) << t->objectName().toStdString();
    // The form is dropped so the next MakeForm builds a fresh one that reads the changed context.
    form_.reset();
  }
}

// Section and key names match in any letter case. A value of zero, a negative value, text, a
// missing key or a missing file all give 5. Timer1 runs every scantime seconds, for example 7
// gives 7000 ms.
TEST_F(ZdkpFormTest, ScanTimeComesFromTheProgramIni) {
  struct Case {
    std::string ini;
    int scantime;
  } cases[] = {
      {"[SETTING]\r\nscantime=7\r\n", 7},
      {"[setting]\r\nScanTime=12\r\n", 12},
      {"[SETTING]\r\nscantime=0\r\n", 5},
      {"[SETTING]\r\nscantime=-3\r\n", 5},
      {"[SETTING]\r\nscantime=abc\r\n", 5},
      {"[SETTING]\r\ntimelog=1\r\n", 5},
      {"", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // The empty row removes the INI file rather than writing an empty one.
    if (c.ini.empty()) fs::remove(iniFile_);
    else WriteIni(c.ini);
    // 99 is preset so every row shows the form overwrote m_scantime, including with the default of
    // 5.
    ctx_.m_scantime = 99;
    TfrmZDKP& form = MakeForm();
    EXPECT_EQ(ctx_.m_scantime, c.scantime);
    EXPECT_EQ(form.Timer1->interval(), c.scantime * 1000);
    EXPECT_TRUE(form.Timer1->isActive());
    form_.reset();
  }
}

TEST_F(ZdkpFormTest, TheLogFlagIsTakenFromTheContextAtCreation) {
  // Both values are tried so the copy cannot pass by matching a default.
  for (bool on : {true, false}) {
    ctx_.m_timelog = on;
    TfrmZDKP& form = MakeForm();
    ctx_.m_timelog = !on;  // later changes of the context do not reach the form's copy
    EXPECT_EQ(form.m_timelog, on);
    form_.reset();
  }
}

// The form is registered under its class and caption, so other processes find it with FindWindow,
// and frmZDKP points to it.
TEST_F(ZdkpFormTest, TheWindowIsFoundByClassAndCaptionAndNeverShows) {
  TfrmZDKP& form = MakeForm();
  EXPECT_EQ(plat::FindWindow("TfrmZDKP", "自动开票"), form.Handle());
  EXPECT_EQ(frmZDKP, &form);
  EXPECT_FALSE(form.isVisible());
  form.show();
  // The form hides itself again only once the event loop runs, hence the pumping.
  EXPECT_TRUE(PumpUntil([&] { return !form.isVisible(); }));
  EXPECT_EQ(form.windowTitle().toStdString(), "自动开票");
}

// The fill blocks on a gate. The gate is opened by a single-shot timer that the GUI thread runs
// while it is inside Shutdown. ended being true afterwards shows that Shutdown waited for the
// worker.
TEST_F(ZdkpFormTest, ShutdownWaitsForRunningWorkersAndThenRefusesNewOnes) {
  Gate gate;
  std::atomic<bool> ended{false};
  ZDKPHooks hooks;
  hooks.fillWXTitle = [&](TfrmZDKP&, bool) {
    gate.Wait();
    ended = true;
    return 0;
  };
  TfrmZDKP& form = MakeForm(hooks);
  const plat::HWND hwnd = form.Handle();
  Send(plat::WM_ZDKP_FILLTITLE, 0);
  // This waits until the worker is inside the fill, so Shutdown has a running worker to wait for.
  ASSERT_TRUE(PumpUntil([&] { return form.m_fillTitleBusy.load(); }));
  // The gate opens from the GUI thread's own queue while Shutdown waits there.
  QTimer::singleShot(50, [&] { gate.Open(); });
  form.Shutdown();
  EXPECT_TRUE(ended);
  EXPECT_EQ(form.RunningWorkers(), 0u);
  EXPECT_FALSE(form.m_fillTitleBusy);
  EXPECT_FALSE(form.tmZDKP->isActive());
  EXPECT_FALSE(form.Timer1->isActive());
  // After Shutdown the handle is gone, so FindWindow answers 0 and IsWindow fails.
  EXPECT_EQ(plat::FindWindow("TfrmZDKP", "自动开票"), 0);
  EXPECT_FALSE(plat::IsWindow(hwnd));
  // After shutdown StartSKUpload refuses, and it does not even set its busy flag.
  EXPECT_FALSE(form.StartSKUpload());
  EXPECT_FALSE(form.m_skUploadBusy);
  form_.reset();
  // Destroying the form clears the global frmZDKP.
  EXPECT_EQ(frmZDKP, nullptr);
}

// Only files at the top of the folder whose extension is .sk in any letter case reach the step:
// A.sk and B.SK, but not C.txt or sub/D.sk. The first file handed over throws, and the other one
// is still uploaded.
TEST_F(ZdkpFormTest, TheResultFileUploadHandsEachSkFileToItsStep) {
  WriteFile(SkFile("A"), "<nRet>0</nRet>");
  WriteFile(fs::path(ctx_.m_skFilePath) / "B.SK", "<nRet>0</nRet>");
  WriteFile(fs::path(ctx_.m_skFilePath) / "C.txt", "x");
  fs::create_directories(fs::path(ctx_.m_skFilePath) / "sub");
  WriteFile(fs::path(ctx_.m_skFilePath) / "sub" / "D.sk", "x");
  std::vector<std::string> seen;
  std::mutex seenMutex;
  ZDKPHooks hooks;
  hooks.uploadSkFile = [&](AppContext&, const std::string& path) -> int {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(fs::path(path).filename().string());
    if (seen.size() == 1) throw std::runtime_error("cloud gone");  // does not stop the scan
    return 0;
  };
  TfrmZDKP& form = MakeForm(hooks);
  ASSERT_TRUE(form.StartSKUpload());
  ASSERT_TRUE(WorkersDone());
  // The walk has no fixed order, so the names are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"A.sk", "B.SK"}));
  EXPECT_FALSE(form.m_skUploadBusy);
}

// The first run has the folder present but empty, the second has it removed. Neither run issues
// anything, and a missing folder is not created.
TEST_F(ZdkpFormTest, AnEmptyOrMissingJobFolderOnlySetsAndClearsTheFlag) {
  TfrmZDKP& form = MakeForm();
  for (bool missing : {false, true}) {
    if (missing) fs::remove_all(ctx_.m_yunFilePath);
    Send(plat::WM_ZDKP_LOCALISSUE, 0);
    ASSERT_TRUE(WorkersDone());
    EXPECT_FALSE(form.m_localIssueBusy);
    EXPECT_TRUE(Journal().empty());
    EXPECT_EQ(fs::exists(ctx_.m_yunFilePath), !missing);
  }
}

}  // namespace
}  // namespace zdk_test
