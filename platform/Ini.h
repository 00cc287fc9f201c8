#pragma once
// INI files with the Windows profile meaning, shared safely between processes.
//
// Reading: sections and keys compare without regard to (ASCII) letter case; a missing file,
// section or key gives the caller's default; values lose surrounding blanks and then one pair
// of matching surrounding quotes ('...' or "..."); the first of duplicated keys wins.
// Text is GBK on disk and UTF-8 in this interface. A name or value whose bytes are not valid
// GBK reads as missing and is never rewritten in another form.
//
// Writing: every change is one atomic read-modify-write: a lock file beside the INI
// ("<file>.lock") is locked with flock, the file is read again, changed, written to a temporary
// file in the same folder, flushed to disk and renamed over the INI. Readers therefore see
// either the old or the new file, and processes writing different keys lose nothing. Lines that
// are not touched (comments, other sections, their order, unreadable lines) stay byte for byte;
// lines end with CR LF on disk. A write that cannot be done completely is not done at all and
// returns false: a folder that does not exist, a file that exists but cannot be read, text that
// has no GBK form, or a name or value that would change the file's structure (line breaks, a
// "=" in a key, a "]" in a section name, a key starting with "[" or ";").
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

class TIniFile {
 public:
  // A "\" in the path is taken as a folder separator, as the Windows names of the system write it.
  explicit TIniFile(const std::filesystem::path& file);

  const std::filesystem::path& FileName() const { return file_; }

  // The value, or nullopt when the file, section or key is missing or the value is not valid GBK.
  std::optional<std::string> ReadValue(std::string_view section, std::string_view key) const;

  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // Decimal with an optional sign, or hexadecimal written "$1A", "0x1A" or "x1A"; anything else
  // (empty, "12x", "abc", out of range) gives the default.
  int ReadInteger(std::string_view section, std::string_view key, int def) const;
  // An integer value other than 0 is true; a value that is not an integer gives the default.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  bool WriteString(std::string_view section, std::string_view key, std::string_view value);
  bool WriteInteger(std::string_view section, std::string_view key, int value);
  bool WriteBool(std::string_view section, std::string_view key, bool value);  // "1" or "0"
  // Several keys of one section in one atomic change.
  bool WriteStrings(std::string_view section, const std::vector<std::pair<std::string, std::string>>& values);

  // A section exists when it holds at least one readable key.
  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  // Key names of a section, in file order, each once.
  std::vector<std::string> ReadSection(std::string_view section) const;
  // Section names, in file order, each once.
  std::vector<std::string> ReadSections() const;
  // Key and value pairs of a section, in file order, each key once.
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(std::string_view section) const;

  // Both return true when the file is as asked afterwards (also when there was nothing to remove).
  bool EraseSection(std::string_view section);
  bool DeleteKey(std::string_view section, std::string_view key);

 private:
  std::filesystem::path file_;
};

// One reading of an INI file, for a series of reads that would otherwise open and parse the file
// once per key (the start-up reads some fifty keys of the program INI). Reads answer from memory
// as TIniFile would; each read first compares the file's identity (inode, size, change times) with
// the one read, and reads the file again when it changed, so writes made meanwhile (by this
// process through TIniFile, or by another program) are seen. One change can pass unseen: a rewrite
// in place that keeps the length, made within the file system's time-stamp tick of the reading; so
// a snapshot serves one short series of reads (the start-up), not the life of a program.
class IniSnapshot {
 public:
  explicit IniSnapshot(const std::filesystem::path& file);
  ~IniSnapshot();
  IniSnapshot(const IniSnapshot&) = delete;
  IniSnapshot& operator=(const IniSnapshot&) = delete;

  const std::filesystem::path& FileName() const;
  std::optional<std::string> ReadValue(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  int ReadInteger(std::string_view section, std::string_view key, int def) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The integer reading of ReadInteger; false when the text is not an integer.
bool ParseIniInteger(std::string_view text, int& value);

}  // namespace plat
