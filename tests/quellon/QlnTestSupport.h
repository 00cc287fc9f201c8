#pragma once
// A per-test tree for the service: <scratch>/app (the program folder), the job folders and data/
// beside it, tmp/ as the temporary folder (day logs land in tmp/Quellon) and run/ as the private
// runtime folder (named mutexes), so that tests running side by side never meet.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Ini.h"
#include "LogFile.h"
#include "TestSupport.h"

namespace qlntest {

namespace fs = std::filesystem;
using tvtest::ReadFile;
using tvtest::WaitUntil;
using tvtest::WriteFile;
using tvtest::WriteGbk;

class Tree {
 public:
  Tree() : scratch_("qlntest-"), root_(scratch_.path()) {
    fs::create_directories(app());
    tvtest::UsePrivateFolders(root_, env_);
    SetLogFolderName("Quellon");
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
  std::string DayLogs() const { return tvtest::ReadGbkFiles(root_ / "tmp" / "Quellon"); }

 private:
  tvtest::ScratchFolder scratch_;
  fs::path root_;
  tvtest::EnvOverride env_;
};

}  // namespace qlntest
