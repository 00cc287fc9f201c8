#pragma once
// How old a heart-beat in heart.ini is. The value is the wall time its writer saw; comparing it
// with the reader's wall time makes every step of the clock (a time sync, a change of the
// machine's date) look like a dead or a living peer. So the wall distance is trusted only for the
// first look, when nothing else is known; from then on the age grows by what a steady clock
// measures while the value stays the same, and a value that changed since the last look is no
// older than that look.
#include <chrono>
#include <optional>
#include <string>

#include "Common.h"

class HeartBeatAge {
 public:
  using Steady = std::chrono::steady_clock::time_point;

  // The age of the heart-beat `value` (read as the wall time `written`) at a look at the wall
  // time `wallNow` and the steady time `steadyNow`. A value in the future counts like one in
  // the past.
  std::chrono::seconds Look(const std::string& value, TDateTime written, TDateTime wallNow, Steady steadyNow);

 private:
  std::optional<std::string> value_;  // what the last look read
  Steady lastLook_{};
  Steady changedAt_{};                   // the look that first read value_
  std::chrono::seconds ageAtChange_{0};  // value_'s age at that look
};
