#include "FontSetup.h"

#include <fontconfig/fontconfig.h>

#include <future>
#include <mutex>

namespace ui {

void ReadFontConfigurationAhead() {
  static std::once_flag once;
  // Its destructor at exit waits for a reading still under way.
  static std::future<void> reading;
  std::call_once(once, [] { reading = std::async(std::launch::async, [] { FcInit(); }); });
}

}  // namespace ui
