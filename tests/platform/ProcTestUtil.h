#pragma once
// Small helpers shared by the process, mutex and window-message tests.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace proctest {

// A fresh folder under the temporary folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
    std::string pattern = base + "/tvplat-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) path_ = buf.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using tvtest::ReadFile;

// Waits (up to `limit`) until `ready` holds; the limit only keeps a broken run from hanging.
template <typename Pred>
bool WaitUntil(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The whole file once it exists (helpers write their files by rename, so it is complete).
inline std::optional<std::string> WaitForFile(const std::filesystem::path& p) {
  if (!WaitUntil([&] { return std::filesystem::exists(p); })) return std::nullopt;
  return ReadFile(p);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The values of "KEY=value" lines with this key, in order.
inline std::vector<std::string> Values(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& line : Lines(text)) {
    if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

}  // namespace proctest
