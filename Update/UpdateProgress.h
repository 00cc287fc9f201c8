#pragma once
// What the engine needs of the progress window: a label, a bar, showing and hiding, and a way to
// keep the windows responsive while a download runs. The dialog's progress window implements it;
// a run without a window passes none.
#include <string>

namespace upd {

class IUpdateProgress {
 public:
  virtual ~IUpdateProgress() = default;
  virtual bool IsShown() const = 0;
  virtual void ShowProgress() = 0;
  virtual void HideProgress() = 0;
  virtual void SetLabel(const std::string& text) = 0;
  virtual void SetRange(int lower, int upper) = 0;
  virtual void SetPos(int pos) = 0;
  // Handles waiting window messages so that the windows stay responsive during a download.
  virtual void PumpMessages() = 0;
};

}  // namespace upd
