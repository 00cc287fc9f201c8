// One QApplication for the whole test program, made before the first test and on this thread.
#include <gtest/gtest.h>

#include <QApplication>

#include "Pictures.h"

namespace {

class QtApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "taxdisk2_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    ui::SetProgramFolder(TV_STAGE_APP);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  QApplication* app_ = nullptr;
};

[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace
