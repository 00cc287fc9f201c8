#pragma once
// A file-backed stand-in for the few registry values the system reads
// (the App Paths entry of the golden-tax-disk program, the HELPDIR of the disk maker's type library).
#include <filesystem>
#include <optional>
#include <string>

namespace plat {

enum class RegRoot { CurrentUser, LocalMachine };

// The store lives under a root folder: $TV_REGISTRY_ROOT when set, else ~/.local/share/trelmark/registry.
// A hive is a folder ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"), each key a folder below it named
// in lower case, and the key's values an INI file "Values.ini" in that folder (section [Values];
// the default value is the entry "@"; values are written quoted so they read back unchanged).
// Key paths use "\" like the Windows registry and compare without regard to letter case; empty
// parts (doubled or surrounding "\") are skipped. The default (unnamed) value has the name "".
// A key path with a "." or ".." part or a "/" is refused, so nothing outside the root is reached;
// so are value names that an INI key cannot hold ("@", a "=", line breaks, surrounding blanks)
// and values with line breaks. Values are text; one without a GBK form cannot be stored.
class Registry {
 public:
  static std::filesystem::path Root();

  // Reads a string value; nullopt when the key or value does not exist or the path is refused.
  static std::optional<std::string> ReadString(RegRoot root, const std::string& key, const std::string& name);
  // Writes a value, creating the key. Tests and installers use it; the programs only read.
  static bool WriteString(RegRoot root, const std::string& key, const std::string& name, const std::string& value);
  static bool KeyExists(RegRoot root, const std::string& key);
};

}  // namespace plat
