// Wendle, the disk maker's task program: while it runs it writes its heart-beat, heart.ini
// [SETTING] time_kp ("yyyy-mm-dd hh:mm:ss"), into the program folder above its own folder
// (it lives in SKPLib), at start and then on its own timer. One instance per installation: a
// second start ends at once.
//
//   Wendle [--interval-ms N]     the timer (default 20000; also env WENDLE_INTERVAL_MS)
// A file "wendle.mute" beside it makes it skip its heart-beats (to let them grow stale).
// It ends on SIGTERM or SIGINT.
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "Ini.h"
#include "NamedMutex.h"
#include "Paths.h"

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

std::string NowText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  long interval = 20000;
  if (const char* env = std::getenv("WENDLE_INTERVAL_MS")) interval = std::atol(env);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--interval-ms") interval = std::atol(argv[i + 1]);
  }
  if (interval < 10) interval = 20000;

  const fs::path self = plat::ProgramDir();
  plat::NamedMutex single("Wendle " + self.string());
  if (!single.TryAcquire() && single.AlreadyExists()) return 0;

  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  const fs::path heart = self.parent_path() / "heart.ini";
  while (!g_stop) {
    if (!fs::exists(self / "wendle.mute")) plat::TIniFile(heart).WriteString("SETTING", "time_kp", NowText());
    for (long waited = 0; waited < interval && !g_stop; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return 0;
}
