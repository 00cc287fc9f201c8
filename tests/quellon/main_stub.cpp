// A stand-in main program for the service's watchdog tests. Each start appends "<pid> <args>" to
// started.txt in its own folder. Started with arguments (a restart), it first writes a fresh
// heart-beat time_main into heart.ini there, as the main program does when its window shows.
// It then waits to be killed, and ends by itself after two minutes so that no stray is left.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "Ini.h"
#include "Paths.h"

int main(int argc, char** argv) {
  const std::filesystem::path dir = plat::ProgramDir();
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  if (argc > 1) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char now[32];
    std::strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S", &tm);
    plat::TIniFile(dir / "heart.ini").WriteString("SETTING", "time_main", now);
  }
  {
    std::ofstream out(dir / "started.txt", std::ios::app);
    out << ::getpid() << " " << args << "\n";
  }
  for (int i = 0; i < 1200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
