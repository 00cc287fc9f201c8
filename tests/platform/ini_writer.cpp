// Writes its own keys into a shared INI file many times, the way the programs write their
// heart-beats next to each other. Usage: ini_writer <file> <id> <count>
// Each round reads its own counter first: any value other than the one written in the round
// before means another writer lost this writer's update. Exit code 0 when all went well.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Ini.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <file> <id> <count>\n", argv[0]);
    return 2;
  }
  plat::TIniFile ini(argv[1]);
  const std::string id = argv[2];
  const int count = std::atoi(argv[3]);
  for (int i = 1; i <= count; ++i) {
    int before = ini.ReadInteger("S", id + "_count", 0);
    if (before != i - 1) {
      std::fprintf(stderr, "%s: round %d found counter %d\n", id.c_str(), i, before);
      return 3;
    }
    if (!ini.WriteStrings("s", {{id + "_" + std::to_string(i % 10), std::to_string(i)},
                                {id + "_count", std::to_string(i)}})) {
      std::fprintf(stderr, "%s: write %d failed\n", id.c_str(), i);
      return 4;
    }
  }
  return 0;
}
