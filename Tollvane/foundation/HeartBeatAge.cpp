#include "HeartBeatAge.h"

#include <algorithm>

std::chrono::seconds HeartBeatAge::Look(const std::string& value, TDateTime written, TDateTime wallNow,
                                        Steady steadyNow) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const seconds wallAge = duration_cast<seconds>(wallNow > written ? wallNow - written : written - wallNow);
  if (!value_) {
    ageAtChange_ = wallAge;
    changedAt_ = steadyNow;
  } else if (*value_ != value) {
    // Written since the last look: the steady time since then bounds its age, whatever the wall
    // clocks say.
    const seconds sinceLastLook = duration_cast<seconds>(std::max(steadyNow - lastLook_, Steady::duration::zero()));
    ageAtChange_ = std::min(wallAge, sinceLastLook);
    changedAt_ = steadyNow;
  }
  value_ = value;
  lastLook_ = steadyNow;
  return ageAtChange_ + duration_cast<seconds>(std::max(steadyNow - changedAt_, Steady::duration::zero()));
}
