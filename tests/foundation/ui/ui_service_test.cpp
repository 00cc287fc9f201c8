// The message-box service with a QApplication: answering, recording, and boxes from worker threads.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTest>
#include <QThread>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "BaseInfo.h"
#include "UiService.h"
#include "UiTestSupport.h"

namespace {

using plat::BoxRequest;
using plat::UiService;

class UiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts with no answerer and neither presenter set, so the service's default
    // handling applies unless a test sets its own.
    UiService::SetAnswerer(nullptr);
    UiService::SetPresenter(plat::BoxStyle::System, nullptr);
    UiService::SetPresenter(plat::BoxStyle::Program, nullptr);
    UiService::ClearRecorded();
  }
  // The same reset on the way out keeps one test's answerer or presenters from reaching the next.
  void TearDown() override { SetUp(); }

  uitest::PictureFolder pictures_;

  // Runs `work` on a worker thread while this (the GUI) thread keeps its event loop going.
  static void OnWorker(const std::function<void()>& work) {
    // A box asked on the worker is shown on this thread, so joining at once would block; instead
    // this thread keeps handling events, up to 10 ms a pass, until the worker says it is done.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
  }
};

TEST_F(UiServiceTest, AnAnswererAnswersEveryBoxAndEachIsRecordedInOrder) {
  // The answerer replaces every presenter: "yes?" gets IDOK, so ShowQuestion returns true, and any
  // other text gets IDCANCEL; ShowInfo and ShowError ignore the answer they get.
  UiService::SetAnswerer([](const BoxRequest& r) { return r.text == "yes?" ? plat::IDOK : plat::IDCANCEL; });
  ShowInfo("first");
  EXPECT_TRUE(ShowQuestion("yes?"));
  EXPECT_FALSE(ShowQuestion("no?"));
  ShowError("last");
  const auto recorded = UiService::Recorded();
  // Boxes answered by the answerer are still recorded, one per call, in call order.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].text, "first");
  EXPECT_EQ(recorded[0].icon, plat::BoxIcon::Information);
  EXPECT_EQ(recorded[1].icon, plat::BoxIcon::Question);
  EXPECT_EQ(recorded[3].text, "last");
  EXPECT_EQ(recorded[3].icon, plat::BoxIcon::Error);
  // ShowError asks with the single Ok button.
  EXPECT_EQ(recorded[3].buttons, plat::BoxButtons::Ok);
  UiService::ClearRecorded();
  EXPECT_TRUE(UiService::Recorded().empty());
}

TEST_F(UiServiceTest, ABoxAskedOnAWorkerThreadIsShownOnTheGuiThread) {
  QThread* presentedOn = nullptr;
  UiService::SetPresenter(plat::BoxStyle::Program, [&presentedOn](const BoxRequest&) {
    presentedOn = QThread::currentThread();
    return plat::IDOK;
  });
  bool answer = false;
  QThread* askedOn = nullptr;
  OnWorker([&] {
    askedOn = QThread::currentThread();
    answer = ShowQuestion("from a worker");
  });
  // The presenter ran on the application's thread while the question was asked on the worker, and
  // its IDOK came back across to the worker as true.
  EXPECT_EQ(presentedOn, QApplication::instance()->thread());
  EXPECT_NE(askedOn, presentedOn);
  EXPECT_TRUE(answer);
}

TEST_F(UiServiceTest, TheSkinnedBoxFromAWorkerWaitsForThePersonsAnswer) {
  ui::InstallProgramMessageBox();
  // The callback must be armed before the box opens, because ShowQuestion does not return until
  // someone closes the box; Escape is the refusal, so true must turn into false.
  uitest::WhenModal([](QWidget* modal) {
    ASSERT_NE(qobject_cast<TfrmBaseInfo*>(modal), nullptr);
    QTest::keyClick(modal, Qt::Key_Escape);
  });
  bool answer = true;
  OnWorker([&] { answer = ShowQuestion("删除这条记录?"); });
  EXPECT_FALSE(answer);
}

TEST_F(UiServiceTest, AFailingSkinnedBoxFallsBackToTheSystemBox) {
  // When the program presenter throws, the same request goes to the system presenter, whose IDOK
  // becomes the question's true answer.
  UiService::SetPresenter(plat::BoxStyle::Program, [](const BoxRequest&) -> int {
    throw std::runtime_error("picture missing");
  });
  std::string systemSaw;
  UiService::SetPresenter(plat::BoxStyle::System, [&systemSaw](const BoxRequest& r) {
    systemSaw = r.text;
    return plat::IDOK;
  });
  EXPECT_TRUE(ShowQuestion("still asked"));
  EXPECT_EQ(systemSaw, "still asked");
}

// SetUp cleared the program presenter, so ShowInfo goes to the system presenter, exactly once.
TEST_F(UiServiceTest, AProgramBoxWithoutItsPresenterUsesTheSystemOne) {
  int systemCalls = 0;
  UiService::SetPresenter(plat::BoxStyle::System, [&systemCalls](const BoxRequest&) {
    ++systemCalls;
    return plat::IDOK;
  });
  ShowInfo("plain");
  EXPECT_EQ(systemCalls, 1);
}

TEST_F(UiServiceTest, TheDefaultSystemBoxIsTheToolkitsMessageBox) {
  struct Case {
    plat::BoxButtons buttons;
    int escapeAnswer;
  };
  for (const Case& c : {Case{plat::BoxButtons::Ok, plat::IDOK}, Case{plat::BoxButtons::OkCancel, plat::IDCANCEL},
                        Case{plat::BoxButtons::YesNo, plat::IDNO}}) {
    // With no presenter set, each box is a real QMessageBox. Escape closes it with the refusing
    // button of its set, and the caption becomes the window title.
    SCOPED_TRACE(static_cast<int>(c.buttons));
    QString title;
    QString text;
    uitest::WhenModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      title = box->windowTitle();
      text = box->text();
      QTest::keyClick(modal, Qt::Key_Escape);
    });
    BoxRequest request;
    request.text = "系统消息";
    request.caption = "标题";
    request.buttons = c.buttons;
    EXPECT_EQ(UiService::ShowBox(request), c.escapeAnswer);
    EXPECT_EQ(title, QStringLiteral("标题"));
    EXPECT_EQ(text, QStringLiteral("系统消息"));
  }
  uitest::WhenModal([](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    // A Yes click instead of Escape gives IDYES, so the button pressed, not just closing, decides
    // the answer.
    box->button(QMessageBox::Yes)->click();
  });
  BoxRequest request;
  request.text = "继续?";
  request.buttons = plat::BoxButtons::YesNo;
  EXPECT_EQ(UiService::ShowBox(request), plat::IDYES);
}

}  // namespace
