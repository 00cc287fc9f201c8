/*
 * Maps registry keys and values onto folders and INI files below Registry::Root(). KeyFolder turns
 * a backslash key path into a lower-cased folder under the hive's folder and refuses paths that
 * could leave it, while ValueEntry turns a value name into its INI entry name. ReadString and
 * WriteString touch the INI file only when both conversions succeed, and WriteString first creates
 * the key's folder.
 */
#include "Registry.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "Ini.h"

namespace plat {
namespace {

constexpr const char* kValuesFile = "Values.ini";  // upper-case "V": no lower-cased key folder can take its name
constexpr const char* kValuesSection = "Values";
constexpr const char* kDefaultEntry = "@";

std::filesystem::path HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  // Any failure, a missing passwd entry or a null home field falls through to /tmp.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return "/tmp";
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The folder of a key, or nullopt for a path that is empty or would leave its hive.
std::optional<std::filesystem::path> KeyFolder(RegRoot root, std::string_view key) {
  std::filesystem::path folder = Registry::Root();
  folder /= root == RegRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
  bool any = false;
  size_t start = 0;
  // The `<=` lets the text after the last backslash count as a part. For "A\B" (size 3): part "A"
  // and start 2, then end becomes 3, part "B" and start 4, which ends the loop.
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    std::string part(key.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    std::transform(part.begin(), part.end(), part.begin(), LowerAscii);
    folder /= part;
    any = true;
  }
  // A key made only of separators, such as "\\", is refused rather than naming the hive folder
  // itself.
  if (!any) return std::nullopt;
  return folder;
}

std::optional<std::string> ValueEntry(const std::string& name) {
  if (name.empty()) return std::string(kDefaultEntry);
  // A literal "@" is refused so that it cannot reach the default value under another name.
  if (name == kDefaultEntry) return std::nullopt;
  if (name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t') return std::nullopt;
  return name;
}

}  // namespace

std::filesystem::path Registry::Root() {
  const char* env = std::getenv("TV_REGISTRY_ROOT");
  if (env && *env) return env;
  return HomeDir() / ".local" / "share" / "trelmark" / "registry";
}

std::optional<std::string> Registry::ReadString(RegRoot root, const std::string& key, const std::string& name) {
  auto folder = KeyFolder(root, key);
  auto entry = ValueEntry(name);
  if (!folder || !entry) return std::nullopt;
  return TIniFile(*folder / kValuesFile).ReadValue(kValuesSection, *entry);
}

bool Registry::WriteString(RegRoot root, const std::string& key, const std::string& name, const std::string& value) {
  auto folder = KeyFolder(root, key);
  auto entry = ValueEntry(name);
  if (!folder || !entry) return false;
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  // The folder must really be a directory before the INI file is written into it.
  if (ec || !std::filesystem::is_directory(*folder, ec)) return false;
  // Quoted, so that surrounding blanks and quotes of the value itself survive the INI reading.
  return TIniFile(*folder / kValuesFile).WriteString(kValuesSection, *entry, "\"" + value + "\"");
}

bool Registry::KeyExists(RegRoot root, const std::string& key) {
  auto folder = KeyFolder(root, key);
  std::error_code ec;
  // A key counts as existing once its folder does, even when no value has been written to it.
  return folder && std::filesystem::is_directory(*folder, ec);
}

}  // namespace plat
