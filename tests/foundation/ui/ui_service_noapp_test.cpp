// The message-box service in a program without a QApplication: nothing is shown, every box is
// recorded, and questions get the refusing answer.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <thread>

#include "BaseInfo.h"
#include "UiService.h"

namespace {

TEST(UiServiceWithoutGui, BoxesAreRecordedAndAnsweredWithTheDefault) {
  // The service must find no application object at all; the console application made by the next
  // test lives only until that test ends.
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  // Clearing first makes the indices below count from zero: three ShowBox calls, then ShowInfo at
  // 3 and ShowQuestion at 4, five boxes in all.
  plat::UiService::ClearRecorded();
  struct Case {
    plat::BoxButtons buttons;
    int answer;
  };
  // Each answer is the refusing button of its set: Ok alone gives IDOK, OkCancel gives IDCANCEL
  // and YesNo gives IDNO.
  for (const Case& c : {Case{plat::BoxButtons::Ok, plat::IDOK}, Case{plat::BoxButtons::OkCancel, plat::IDCANCEL},
                        Case{plat::BoxButtons::YesNo, plat::IDNO}}) {
    plat::BoxRequest request;
    request.text = "无界面";
    request.buttons = c.buttons;
    EXPECT_EQ(plat::UiService::ShowBox(request), c.answer);
  }
  ShowInfo("信息");
  // It starts true so the check can only pass if the worker's question really came back false.
  bool answer = true;
  std::thread worker([&answer] { answer = ShowQuestion("继续?"); });
  worker.join();
  EXPECT_FALSE(answer);
  const auto recorded = plat::UiService::Recorded();
  ASSERT_EQ(recorded.size(), 5u);
  EXPECT_EQ(recorded[3].text, "信息");
  EXPECT_EQ(recorded[4].text, "继续?");
}

TEST(UiServiceWithoutGui, AConsoleApplicationIsNoGui) {
  int argc = 1;
  char name[] = "console";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  plat::BoxRequest request;
  request.buttons = plat::BoxButtons::YesNo;
  EXPECT_EQ(plat::UiService::ShowBox(request), plat::IDNO);
}

}  // namespace
