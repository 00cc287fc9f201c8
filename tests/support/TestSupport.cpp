#include "TestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QCoreApplication>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "Gbk.h"

namespace tvtest {

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& file, const std::string& bytes) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteGbk(const fs::path& file, const std::string& utf8) {
  std::string gbk;
  if (!plat::Utf8ToGbk(utf8, gbk)) throw std::runtime_error("no GBK form");
  WriteFile(file, gbk);
}

std::string ReadGbk(const fs::path& file) {
  std::string utf8;
  if (!plat::GbkToUtf8(ReadFile(file), utf8)) return "<not GBK>";
  return utf8;
}

std::string ReadGbkFiles(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = ReadFile(e.path());
    std::string utf8;
    all += plat::GbkToUtf8(bytes, utf8) ? utf8 : bytes;
  }
  return all;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

fs::path BaseTemp() {
  static const fs::path base = fs::temp_directory_path();
  return base;
}

ScratchFolder::ScratchFolder(const std::string& prefix) {
  std::string pattern = (BaseTemp() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder below " + BaseTemp().string());
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  if (::testing::Test::HasFailure()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void EnvOverride::Remember(const std::string& name) {
  for (const auto& [saved, value] : saved_)
    if (saved == name) return;
  const char* value = std::getenv(name.c_str());
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void EnvOverride::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvOverride::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
}

void EnvOverride::Restore() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  saved_.clear();
}

void UsePrivateFolders(const fs::path& root, EnvOverride& env) {
  fs::create_directories(root / "tmp");
  fs::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  env.Set("TMPDIR", (root / "tmp").string());
  env.Set("XDG_RUNTIME_DIR", (root / "run").string());
}

}  // namespace tvtest
