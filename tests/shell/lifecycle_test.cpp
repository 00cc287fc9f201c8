// Closing the real program while work is under way, and its ERP service under idle clients: a
// copy of the staged tree with the cloud stand-in, a real broker and the disk stand-in.
#include <chrono>
#include <thread>
#include <vector>

#include "Base64.h"
#include "Gbk.h"
#include "ProgramWorld.h"

using namespace shelltest;

namespace {

class LifecycleTest : public ProgramWorld {
 protected:
  // Starts the program and waits until automatic invoicing and the service are on.
  void StartProgram(ProgramRun& run) {
    ASSERT_TRUE(PrepareWorld());
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(WaitFor([] { return plat::FindWindow("TfrmMain", kWorldCaption) != 0; })) << run.Output() << DayLog();
    ASSERT_TRUE(WaitFor([&] { return DayLogHas("m_is_fill_permin=1"); })) << DayLog() << run.Output() << run.BoxText();
    ASSERT_TRUE(WaitFor([&] { return shell::IsCompanionRunning(AppFolder(), "Quellon.exe"); }));
  }
  static plat::HWND MainWindow() { return plat::FindWindow("TfrmMain", kWorldCaption); }

  // A job file as an ERP program leaves it: the request in Base64 between <data> and </data>.
  fs::path ErpJob(const std::string& serial) {
    const fs::path job = tree_.Root() / "erpjobs" / (serial + ".txt");
    WriteFile(job, "<data>" + Base64Encode(InvoiceRequest(serial)) + "</data>\r\n");
    return job;
  }
};

// A device change starts a disk check; the disk answers slowly and refuses. Closing meanwhile
// ends the program: the check's request to end it is released instead of waiting for a window
// that waits for the check.
TEST_F(LifecycleTest, CloseDuringASlowFailingDiskCheckEnds) {
  ProgramRun run(tree_, /*acceptQuestions=*/true);
  StartProgram(run);
  // The start reads the disk's information (its clock) before the window is up; only the check
  // counts here.
  const int atStart = DiskCalls("SKPXXCX");
  EditDisk([](skpsim::DiskState& s) {
    skpsim::Fault fault;
    fault.ids = {"SKPXXCX"};
    fault.count = -1;
    fault.kind = "refuse";
    fault.returncode = "9001";
    fault.returnmsg = "没有USB设备";
    fault.delayMs = 3000;
    s.faults.push_back(fault);
  });

  ASSERT_TRUE(plat::PostMessage(MainWindow(), plat::WM_DEVICECHANGE, plat::DBT_DEVNODES_CHANGED, 0));
  ASSERT_TRUE(WaitFor([&] { return DayLogHas("正在进行USB拔插操作"); })) << DayLog();
  ASSERT_TRUE(plat::PostMessage(MainWindow(), plat::WM_CLOSE, 0, 0));

  // The check takes its 3 s at the disk; the program ends soon after.
  EXPECT_EQ(run.Finish(std::chrono::seconds(20)), 0) << run.Output() << DayLog();
  EXPECT_EQ(DiskCalls("SKPXXCX") - atStart, 1);
  // A close after a device change asks nothing and leaves the companions (as a close without the
  // question does).
  EXPECT_EQ(run.BoxText().find("是否要关闭开票软件？"), std::string::npos) << run.BoxText();
}

// A pushed invoice is being issued (the disk takes 25 s) when the user confirms the close: the
// close waits for the issue, and the watchdog, which ticks every 20 s, starts no companion again
// meanwhile. Nothing of the system runs afterwards.
TEST_F(LifecycleTest, CloseWhileALongIssueRunsLeavesNoCompanion) {
  ProgramRun run(tree_, /*acceptQuestions=*/true);
  StartProgram(run);
  ASSERT_TRUE(WaitFor([&] { return DayLogHas("开票功能已启动"); })) << DayLog();
  EditDisk([](skpsim::DiskState& s) {
    skpsim::Fault fault;
    fault.ids = {"FPKJ"};
    fault.count = 1;
    fault.kind = "delay";
    fault.delayMs = 25000;
    s.faults.push_back(fault);
  });
  ASSERT_TRUE(Push("LONG0001"));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(tree_.Root() / "fp_file" / "yun_file" / "LONG0001.txt"); })) << DayLog();
  ASSERT_TRUE(plat::PostMessage(plat::FindWindow("TfrmZDKP", ""), plat::WM_ZDKP_LOCALISSUE, 0, 0));
  // The worker takes the job at once; the disk then holds it for 25 s.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  ASSERT_TRUE(plat::PostMessage(MainWindow(), plat::WM_CLOSE, 0, 0));
  EXPECT_EQ(run.Finish(std::chrono::seconds(90)), 0) << run.Output();
  EXPECT_NE(run.BoxText().find("是否要关闭开票软件？"), std::string::npos) << run.BoxText();
  EXPECT_EQ(plat::TIniFile(Ini()).ReadString("SETTING", "zdkp_permin", ""), "0");
  EXPECT_EQ(DiskCalls("FPKJ"), 1) << "the issue in hand was finished";
  // Nothing started a companion after the close was confirmed.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(shell::IsCompanionRunning(AppFolder(), "Quellon.exe"));
  EXPECT_FALSE(shell::IsCompanionRunning(AppFolder(), "Wendle.exe"));
  EXPECT_EQ(DayLog().find("服务没找到 启动"), std::string::npos) << DayLog();
}

// 100 connections of one address that send nothing: a valid client is served at once, and once the
// idle time has passed the silent ones are gone and their address is served again.
TEST_F(LifecycleTest, HundredIdleConnectionsDoNotStopAValidClient) {
  SetIni(Ini(), "SETTING", "erpidle", "2");
  ProgramRun run(tree_, /*acceptQuestions=*/true);
  StartProgram(run);
  const std::string filekp = "<business><id>filekp</id><filename>";

  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = erp_test::Connect(erpPort_, "127.0.0.2");
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  const fs::path first = ErpJob("IDLE0001");
  const auto reply = ErpRequest(erpPort_, filekp + first.string() + "</filename></business>");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(plat::GbkToUtf8(*reply), "<business><id>filekp</id><result>0</result><errormsg></errormsg></business>")
      << DayLog();
  EXPECT_EQ(DiskCalls("FPKJ"), 1);

  // The silent ones are closed after the idle time: nothing stays open for them.
  for (const int fd : idle) {
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    ::close(fd);
  }
  const fs::path second = ErpJob("IDLE0002");
  const auto again = ErpRequest(erpPort_, filekp + second.string() + "</filename></business>", "127.0.0.2");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(plat::GbkToUtf8(*again).find("<result>0</result>"), std::string::npos) << plat::GbkToUtf8(*again);

  ASSERT_TRUE(plat::PostMessage(MainWindow(), plat::WM_CLOSE, 0, 0));
  EXPECT_EQ(run.Finish(), 0);
}

// The staged program takes the files an ERP program names as that program chose them: a job file
// without ".txt" whose name holds blanks and Chinese is issued, a result document written in UTF-8
// is pushed as its text, and a symbolic link is refused with nothing read, sent or deleted.
TEST_F(LifecycleTest, ErpRequestsTakeTheFilesTheErpProgramNames) {
  ProgramRun run(tree_, /*acceptQuestions=*/true);
  StartProgram(run);
  const auto ask = [&](const std::string& request) {
    const auto reply = ErpRequest(erpPort_, plat::Utf8ToGbk(request));
    return reply ? plat::GbkToUtf8(*reply) : std::string("(no reply)");
  };

  const fs::path job = tree_.Root() / "erpjobs" / "开票 请求 一";
  fs::rename(ErpJob("NAMED001"), job);
  EXPECT_EQ(ask("<business><id>filekp</id><filename>" + job.string() + "</filename></business>"),
            "<business><id>filekp</id><result>0</result><errormsg></errormsg></business>")
      << DayLog();
  EXPECT_EQ(DiskCalls("FPKJ"), 1);
  EXPECT_FALSE(fs::exists(job));

  // Three Chinese characters in UTF-8 have no GBK reading.
  const std::string document = "<business id=\"FPKJ\"><fpqqlsh>NAMED002</fpqqlsh><returncode>0</returncode>"
                               "<returnmsg>开具成功 三号桌</returnmsg></business>";
  const fs::path file = tree_.Root() / "erpjobs" / "result.xml";
  WriteFile(file, document);
  fs::create_symlink(file, tree_.Root() / "erpjobs" / "link.txt");
  const std::string link = (tree_.Root() / "erpjobs" / "link.txt").string();
  EXPECT_EQ(ask("<business><id>PushDzfpData</id><filename>" + link + "</filename><filedata></filedata></business>"),
            "<business><id>PushDzfpData</id><result>-1</result><errormsg>文件名无效：" + link +
                " ,是符号链接</errormsg></business>");
  EXPECT_TRUE(cloud_.Requests("pushInvoiceData").empty());
  EXPECT_EQ(ask("<business><id>PushDzfpData</id><filename>" + file.string() + "</filename><filedata></filedata></business>"),
            "<business><id>PushDzfpData</id><result>0</result><errormsg></errormsg></business>")
      << DayLog();
  const auto pushed = cloud_.Requests("pushInvoiceData");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].Data("MSG"), "开具成功 三号桌");
  EXPECT_EQ(Base64Decode(pushed[0].Data("INVOICE")), document + "\r\n");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_symlink(link));

  ASSERT_TRUE(plat::PostMessage(MainWindow(), plat::WM_CLOSE, 0, 0));
  EXPECT_EQ(run.Finish(), 0);
}

}  // namespace
