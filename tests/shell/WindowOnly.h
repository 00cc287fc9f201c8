#pragma once
// The main window without its start-up: showing it must not run FormCreate in these tests.
#include "FrmMain.h"

namespace shelltest {

class WindowOnly : public TfrmMain {
 public:
  using TfrmMain::TfrmMain;
  void FormCreate() override {}
};

}  // namespace shelltest
