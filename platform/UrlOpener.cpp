#include "UrlOpener.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "Process.h"

namespace plat {

bool OpenUrl(const std::string& url) {
  if (url.empty()) return false;
  if (const char* record = std::getenv("TV_URL_RECORD"); record && *record) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::ofstream out(record, std::ios::app | std::ios::binary);
    out << url << '\n';
    return static_cast<bool>(out);
  }
  // An address is one argument of the opener, never a command line: nothing in it is run.
  return StartProgram("xdg-open", {url}, ShowMode::Shown) > 0;
}

}  // namespace plat
