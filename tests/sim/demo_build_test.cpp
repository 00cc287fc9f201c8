// scripts/demo builds the target demo_programs only. Everything the staged tree runs must come from
// it (else the demo would start a program left from an older build, or none), and nothing of it may
// lie outside the staged tree (a test program would bring the whole suite back into the demo's
// build).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

bool IsProgramOrLibrary(const fs::directory_entry& entry) {
  if (!entry.is_regular_file() || entry.is_symlink()) return false;
  struct stat st {};
  if (::stat(entry.path().c_str(), &st) != 0) return false;
  return (st.st_mode & S_IXUSR) != 0 || entry.path().extension() == ".so";
}

TEST(DemoBuild, BuildsEveryStagedProgramAndNoTest) {
  const fs::path stage = fs::weakly_canonical(fs::path(TV_BINARY_DIR) / "stage");
  std::set<fs::path> listed;
  std::ifstream in(fs::path(TV_BINARY_DIR) / "demo_programs.txt");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) listed.insert(fs::weakly_canonical(line));
  ASSERT_FALSE(listed.empty());

  for (const fs::path& file : listed) {
    EXPECT_EQ(file.lexically_relative(stage).begin()->string().rfind("..", 0), std::string::npos)
        << file << " is built for the demo but not staged";
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  int staged = 0;
  for (const auto& entry : fs::recursive_directory_iterator(stage)) {
    if (!IsProgramOrLibrary(entry)) continue;
    ++staged;
    EXPECT_TRUE(listed.count(fs::weakly_canonical(entry.path()))) << entry.path() << " is staged but not built for the demo";
  }
  EXPECT_GE(staged, 3);
}

}  // namespace
