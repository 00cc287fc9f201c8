// Stand-in for the updater: writes its arguments, one per line, and how it was asked to show itself
// to "upgrade_args.txt" in its working folder, then ends.
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  std::ofstream out("upgrade_args.txt.part", std::ios::binary | std::ios::trunc);
  for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  const char* show = std::getenv("TV_SHOW");
  out << "TV_SHOW=" << (show ? show : "") << "\n";
  out.close();
  std::rename("upgrade_args.txt.part", "upgrade_args.txt");
  return 0;
}
