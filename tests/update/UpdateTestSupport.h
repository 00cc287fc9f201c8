#pragma once
// Shared pieces of the updater tests: a private temporary folder per test, a program folder with
// an Upgrade.xml, and small file helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace updtest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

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
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/upd-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    app_ = root_ / "app";
    fs::create_directories(app_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  fs::path app_;
};

}  // namespace updtest
