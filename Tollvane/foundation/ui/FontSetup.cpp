#include "FontSetup.h"

#include <fontconfig/fontconfig.h>

#include <future>
#include <mutex>
#include <system_error>

namespace ui {

namespace {
std::once_flag g_once;
// Its destructor at exit waits for a reading still under way.
std::future<void> g_reading;
}  // namespace

void ReadFontConfigurationAhead() {
  std::call_once(g_once, [] {
    try {
      g_reading = std::async(std::launch::async, [] { FcInit(); });
    } catch (const std::system_error&) {
      // No thread to be had: the toolkit reads the configuration itself when it needs it.
    }
  });
}

void FinishFontConfigurationReading() {
  if (g_reading.valid()) g_reading.wait();
}

}  // namespace ui
