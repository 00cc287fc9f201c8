#pragma once
// A per-test tree for the service: <scratch>/app (the program folder), the job folders and data/
// beside it, tmp/ as the temporary folder (day logs land in tmp/Quellon) and run/ as the private
// runtime folder (named mutexes), so that tests running side by side never meet.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Gbk.h"
#include "Ini.h"
#include "LogFile.h"

namespace qlntest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A job file as the programs write them: GBK on disk.
inline void WriteJobFile(const fs::path& p, const std::string& utf8) {
  std::string gbk;
  if (!plat::Utf8ToGbk(utf8, gbk)) throw std::runtime_error("no GBK form");
  WriteFile(p, gbk);
}

// Waits (up to `limit`) until `ready` holds; the limit only keeps a broken run from hanging.
template <typename Pred>
bool WaitUntil(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Tree {
 public:
  Tree() {
    // The temporary folder the test started with: each tree points TMPDIR into itself.
    static const fs::path base = fs::temp_directory_path();
    std::string templ = (base / "qlntest-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("no scratch folder");
    root_ = templ;
    fs::create_directories(app());
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    SetLogFolderName("Quellon");
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const fs::path& root() const { return root_; }
  fs::path app() const { return root_ / "app"; }
  std::string appPath() const { return app().string() + "/"; }
  fs::path data() const { return root_ / "data"; }
  fs::path skFile() const { return root_ / "fp_file" / "sk_file"; }
  fs::path dzfpUpload() const { return root_ / "fp_file" / "dzfp_file" / "upload"; }
  fs::path uploadCloud() const { return root_ / "fp_file" / "dzfp_file" / "upload_cloud"; }

  void Ini(const std::string& file, const std::vector<std::pair<std::string, std::string>>& values,
           const std::string& section = "SETTING") const {
    ASSERT_TRUE(plat::TIniFile(app() / file).WriteStrings(section, values)) << file;
  }
  std::string IniValue(const std::string& file, const std::string& key, const std::string& section = "SETTING") const {
    return plat::TIniFile(app() / file).ReadString(section, key, "<missing>");
  }

  // Everything the day logs hold so far, as UTF-8.
  std::string DayLogs() const {
    std::string all;
    std::error_code ec;
    const fs::path folder = root_ / "tmp" / "Quellon";
    if (!fs::is_directory(folder, ec)) return all;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string bytes = ReadFile(entry.path());
      std::string utf8;
      all += plat::GbkToUtf8(bytes, utf8) ? utf8 : bytes;
    }
    return all;
  }

 private:
  fs::path root_;
};

}  // namespace qlntest
