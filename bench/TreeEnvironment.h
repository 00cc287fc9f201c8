#pragma once
// The environment of a program the benchmarks start from a temporary copy of the staged tree.
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

// This process's environment with the program's temporary, runtime and registry folders and its
// message-box answers file in `root`, and the offscreen platform when there is no display. The
// variables named in `drop` are left out (the caller sets them, or wants them unset).
inline std::vector<std::string> TreeEnvironment(const std::filesystem::path& root,
                                                std::initializer_list<std::string_view> drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = name == "TMPDIR" || name == "XDG_RUNTIME_DIR" || name == "TV_REGISTRY_ROOT" ||
                    name == "TV_AUTOANSWER" || name == "QT_QPA_PLATFORM";
    for (std::string_view d : drop) replaced = replaced || name == d;
    if (!replaced) env.push_back(entry);
  }
  env.push_back("TMPDIR=" + (root / "tmp").string());
  env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  env.push_back("TV_REGISTRY_ROOT=" + (root / "reg").string());
  env.push_back("TV_AUTOANSWER=" + (root / "boxes.txt").string());
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) env.push_back("QT_QPA_PLATFORM=offscreen");
  return env;
}

}  // namespace bench
