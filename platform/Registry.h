#pragma once
// A file-backed stand-in for the few registry values the system reads
// (the App Paths entry of the golden-tax-disk program, the HELPDIR of the disk maker's type library).
#include <filesystem>
#include <optional>
#include <string>

namespace plat {

enum class RegRoot { CurrentUser, LocalMachine };

// The store lives under a root folder: $TV_REGISTRY_ROOT when set, else ~/.local/share/trelmark/registry.
// Each key is an INI-style file; key paths use "\" like the Windows registry and compare
// without regard to letter case. The default (unnamed) value has the name "".
class Registry {
 public:
  static std::filesystem::path Root();

  // Reads a string value; nullopt when the key or value does not exist.
  static std::optional<std::string> ReadString(RegRoot root, const std::string& key, const std::string& name);
  // Writes a value, creating the key. Tests and installers use it; the programs only read.
  static bool WriteString(RegRoot root, const std::string& key, const std::string& name, const std::string& value);
  static bool KeyExists(RegRoot root, const std::string& key);
};

}  // namespace plat
