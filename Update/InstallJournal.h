#pragma once
// Installs the files of one update as a single step: either every file is replaced, or the
// installation stays as it was.
//
// Every file is first copied next to its target (same folder, so the same file system) under a
// hidden staging name and flushed to disk; then the targets are switched by renames. A small
// journal in the program folder says which phase a run is in, so that a run that was killed is
// finished (when every staged file was complete) or undone (when staging was still going on) by
// the next start of Upgrade or Mendpost. No staged file or journal outlives a run.
#include <filesystem>
#include <string>
#include <vector>

namespace upd {

struct InstallItem {
  std::filesystem::path source;  // the checked file in UP_TEMP
  std::filesystem::path target;  // where it belongs in the program folder (its folder exists)
  std::string label;             // how messages name it ("lib\a.dll")
};

// Installs all items or none. A replaced file keeps the mode of the file it replaces; a new file
// is made executable when it is a program (ELF image or "#!" script), else readable. On failure
// returns false with `message` set ("复制文件%s发生错误：..."); the installation is then unchanged,
// except when a rename fails halfway: the journal stays and the next start finishes the switch.
// `errorCode` receives the system's error number of the failure.
bool InstallAllOrNothing(const std::filesystem::path& appDir, const std::vector<InstallItem>& items,
                         std::string& message, int* errorCode = nullptr);

// Finishes or undoes an install that was interrupted in appDir. Returns false only when a
// finished switch could not be completed (the journal then stays for the next attempt).
bool RecoverInterruptedInstall(const std::filesystem::path& appDir);

// The journal's place, and the hidden name a file is staged under before it is switched in.
std::filesystem::path JournalPath(const std::filesystem::path& appDir);
std::filesystem::path StagedPath(const std::filesystem::path& target);

}  // namespace upd
