#pragma once
// Shared pieces of the updater tests: a private temporary folder per test, a program folder with
// an Upgrade.xml, and small file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "TestSupport.h"

namespace updtest {

namespace fs = std::filesystem;
using tvtest::ReadFile;
using tvtest::WriteFile;

inline std::string UpgradeXml(const std::string& url, const std::string& version, const std::string& exename = "",
                              const std::string& extra = "") {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<info>\n";
  if (!url.empty()) xml += "\t<url>" + url + "</url>\n";
  if (!exename.empty()) xml += "\t<exename>" + exename + "</exename>\n";
  xml += "\t<version>" + version + "</version>\n" + extra + "</info>\n";
  return xml;
}

// A fresh folder below the temporary folder, removed after the test; loopback requests never go
// through a proxy.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    scratch_.emplace("upd-test-");
    root_ = scratch_->path();
    app_ = root_ / "app";
    fs::create_directories(app_);
  }
  void TearDown() override { scratch_.reset(); }

  fs::path root_;
  fs::path app_;

 private:
  std::optional<tvtest::ScratchFolder> scratch_;
};

}  // namespace updtest
