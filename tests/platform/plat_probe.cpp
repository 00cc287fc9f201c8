// Test helper started by the process and mutex tests: writes what it was given to a file.
//   plat_probe OUTFILE [--mutex NAME] [--sleep] [more arguments...]
// OUTFILE gets (written whole, by rename) one line per argument after OUTFILE ("ARG=..."),
// "TV_SHOW=..." ("(unset)" when absent), "CWD=...", "EXTRA_FDS=n" (open descriptors besides
// 0, 1 and 2), and with --mutex "MUTEX=held" or "MUTEX=refused". With --sleep it then waits
// until it is killed.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "NamedMutex.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string out = argv[1];
  std::string text;
  bool sleepForever = false;
  std::string mutexName;
  for (int i = 2; i < argc; ++i) {
    text += std::string("ARG=") + argv[i] + "\n";
    if (std::strcmp(argv[i], "--sleep") == 0) sleepForever = true;
    if (std::strcmp(argv[i], "--mutex") == 0 && i + 1 < argc) mutexName = argv[i + 1];
  }
  const char* show = std::getenv("TV_SHOW");
  text += std::string("TV_SHOW=") + (show ? show : "(unset)") + "\n";
  char cwd[4096] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  text += std::string("CWD=") + cwd + "\n";

  int extra = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != own) ++extra;
    }
    closedir(d);
  }
  text += "EXTRA_FDS=" + std::to_string(extra) + "\n";

  plat::NamedMutex mutex(mutexName);
  if (!mutexName.empty()) text += std::string("MUTEX=") + (mutex.TryAcquire() ? "held" : "refused") + "\n";

  {
    std::ofstream f(out + ".tmp", std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::rename((out + ".tmp").c_str(), out.c_str());
  while (sleepForever) pause();
  return 0;
}
