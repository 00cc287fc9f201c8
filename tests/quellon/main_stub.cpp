// A stand-in main program for the service's watchdog tests. Each start appends "<pid> <args>" to
// started.txt in its own folder. Started with arguments (a restart), it first writes a fresh
// heart-beat time_main into heart.ini there, as the main program does when its window shows.
// With TV_STUB_BEAT_MS set it goes on writing one at that period, as a healthy main program does,
// each time with its wall clock moved by the seconds that shift.txt in its folder holds (none:
// not moved), so that a test steps the clock this program sees against the service's.
// It then waits to be killed, and ends by itself after two minutes so that no stray is left.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "Ini.h"
#include "Paths.h"

namespace {

void WriteBeat(const std::filesystem::path& dir) {
  long shift = 0;
  std::ifstream(dir / "shift.txt") >> shift;
  const std::time_t t = std::time(nullptr) + shift;
  std::tm tm{};
  localtime_r(&t, &tm);
  char now[32];
  std::strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S", &tm);
  plat::TIniFile(dir / "heart.ini").WriteString("SETTING", "time_main", now);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = plat::ProgramDir();
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  if (argc > 1) WriteBeat(dir);
  {
    std::ofstream out(dir / "started.txt", std::ios::app);
    out << ::getpid() << " " << args << "\n";
  }
  const char* period = std::getenv("TV_STUB_BEAT_MS");
  const int beatMs = period ? std::atoi(period) : 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  auto nextBeat = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    if (beatMs > 0 && std::chrono::steady_clock::now() >= nextBeat) {
      WriteBeat(dir);
      nextBeat += std::chrono::milliseconds(beatMs);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
