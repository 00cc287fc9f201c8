// INI files: any file reads without harm, every listed key reads back its listed value, and a
// write either changes exactly its key (other sections keep their values) or leaves the file as it
// was, byte for byte. Nothing but the INI and its lock file is left in the folder.
//
// Input: the file's bytes, then after a zero byte "section\1key\1value" of one write.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Ini.h"

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Section and key names are taken without surrounding blanks, as the file's own names are.
std::string_view TrimBlanks(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Values that read back unchanged: no blanks or control bytes at the ends, no surrounding quotes.
bool ReadsBackAsWritten(std::string_view v) {
  if (v.empty()) return true;
  if (static_cast<unsigned char>(v.front()) <= ' ' || static_cast<unsigned char>(v.back()) <= ' ') return false;
  return !(v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  const auto [fileBytes, change] = fuzz::SplitInput(fuzz::AsText(data, size), '\0');
  const auto [section, rest] = fuzz::SplitInput(change, '\1');
  const auto [key, value] = fuzz::SplitInput(rest, '\1');

  const std::filesystem::path folder = fuzz::FreshFolder("ini");
  const std::filesystem::path file = folder / "t.ini";
  fuzz::WriteBytes(file, fileBytes);
  plat::TIniFile ini(file);

  std::vector<std::pair<std::string, Values>> before;
  for (const std::string& s : ini.ReadSections()) {
    Values values = ini.ReadSectionValues(s);
    for (const auto& [k, v] : values) {
      FUZZ_CHECK(ini.ReadValue(s, k) == v);
      FUZZ_CHECK(ini.ValueExists(s, k));
      int n = 0;
      if (plat::ParseIniInteger(v, n)) FUZZ_CHECK(ini.ReadInteger(s, k, n == 7 ? 8 : 7) == n);
    }
    before.emplace_back(s, std::move(values));
  }

  if (!section.empty() && !key.empty()) {
    const bool written = ini.WriteString(section, key, value);
    if (!written) {
      FUZZ_CHECK(fuzz::ReadBytes(file) == fileBytes);
    } else {
      if (ReadsBackAsWritten(value)) FUZZ_CHECK(ini.ReadString(section, key, "\x01") == value);
      for (const auto& [s, values] : before)
        if (!SameIgnoringCase(s, TrimBlanks(section))) FUZZ_CHECK(ini.ReadSectionValues(s) == values);
    }
  }
  FUZZ_CHECK(fuzz::OnlyInside(fuzz::Scratch() / "work", folder));
  for (const std::filesystem::path& entry : fuzz::ListFolder(folder)) {
    const std::string name = entry.filename().string();
    FUZZ_CHECK(name == "t.ini" || name == "t.ini.lock");
  }
  return 0;
}
