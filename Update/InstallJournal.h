#pragma once
// Installs the files of one update as a single step: either every file is replaced, or the
// installation stays as it was.
//
// Every file is first copied next to its target (same folder, so the same file system) under a
// hidden staging name and flushed to disk, and every file it replaces gets a second name (a hard
// link, or a copy where links are not possible) that keeps the old content; then the targets are
// switched by renames. A small journal in the program folder says which phase a run is in and which
// folders it created, so that a run that was killed is finished (when every staged file was
// complete) or undone (when staging was still going on) by the next start of Upgrade or Mendpost.
// A switch that cannot finish (a rename refused) is undone to the old files, then, and at the next
// start; it is never left half done. No staged file, kept old file, created empty folder or journal
// outlives a run.
#include <filesystem>
#include <string>
#include <vector>

namespace upd {

struct InstallItem {
  std::filesystem::path source;  // the checked file in UP_TEMP
  std::filesystem::path target;  // where it belongs in the program folder
  std::string label;             // how messages name it ("lib\a.dll")
  std::string folderLabel;       // how messages name its folder ("lib\"); "" for the program folder
};

// Tells whether a file can be put at `target` below appDir: true when nothing stands in the way.
// Else false with `message` set: the target's name is taken by a folder, or one of the folders it
// needs is taken by a file (or by a link that leads to no folder). Changes nothing.
bool CheckInstallPlace(const std::filesystem::path& appDir, const std::filesystem::path& target,
                       const std::string& label, const std::string& folderLabel, std::string& message);

// The release an install completes: what Upgrade.xml names once its files are in place. Kept in
// the journal, so that an install that is finished by a later start names its release as well.
struct InstalledRelease {
  std::string url;
  std::string version;
};

// Installs all items or none; missing folders are created (and removed again when the install is
// undone). A replaced file keeps the mode of the file it replaces; a new file is made executable
// when it is a program (ELF image or "#!" script), else readable. On failure returns false with
// `message` set; the installation is then as it was. Only when even the undo fails (an old file
// cannot be put back) does the journal stay, for the next start to finish the undo.
// `errorCode` receives the system's error number of the failure. `release`: the release these
// items complete (none for an install of single files).
bool InstallAllOrNothing(const std::filesystem::path& appDir, const std::vector<InstallItem>& items,
                         std::string& message, int* errorCode = nullptr, const InstalledRelease* release = nullptr);

// Run at every start, before anything looks at the installation: finishes or undoes an install
// that was interrupted in appDir, and removes what interrupted writes left there (the temporary
// file of an Upgrade.xml save). Returns false only when the interrupted install could neither be
// finished nor undone (the journal then stays for the next attempt). `finished` receives the
// release of an install that was finished here, when its journal named one.
bool RecoverInterruptedInstall(const std::filesystem::path& appDir, InstalledRelease* finished = nullptr);

// The journal's place, the hidden name a file is staged under before it is switched in, and the
// hidden name that keeps the file it replaces until the switch is complete.
std::filesystem::path JournalPath(const std::filesystem::path& appDir);
// The journal's name while an install is being undone.
std::filesystem::path UndoJournalPath(const std::filesystem::path& appDir);
std::filesystem::path StagedPath(const std::filesystem::path& target);
std::filesystem::path KeptPath(const std::filesystem::path& target);

}  // namespace upd
