#pragma once
// What the tests of every folder need: whole-file reads and writes, GBK files as the programs
// write them, a wait that keeps the GUI thread's events moving, and a private folder per test with
// its own temporary and runtime folders.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvtest {

namespace fs = std::filesystem;

// The whole file ("" when it cannot be read).
std::string ReadFile(const fs::path& file);
// The bytes as the whole file; its folder is made first when missing.
void WriteFile(const fs::path& file, const std::string& bytes);

// A job or result file as the programs write them: GBK on disk. Throws when the text has no GBK form.
void WriteGbk(const fs::path& file, const std::string& utf8);
// A GBK file as UTF-8, "<not GBK>" when it is not GBK.
std::string ReadGbk(const fs::path& file);
// Every file below a folder (the day logs) as UTF-8, each as it is where it is not GBK; "" when
// the folder is missing.
std::string ReadGbkFiles(const fs::path& folder);

// Waits until `done` holds, processing the events of the GUI thread meanwhile where there is an
// application; false after `limit`, which only keeps a broken run from hanging.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A modal window of a test application still waiting for an answer after this long fails the
// running test and is closed (default 30 s: far beyond any box a test answers itself).
void SetModalPatience(std::chrono::milliseconds patience);

// A loopback TCP port that was free when asked, outside the range the kernel hands to outgoing
// connections, and given to no other test process while this one lives; -1 when none was found.
int ReservedLoopbackPort();

// Something only one test may use at a time on this machine (a process name the program looks
// for, a fixed port), also across test runs of other build folders: held from construction to
// destruction, waiting for the holder before.
class MachineLock {
 public:
  explicit MachineLock(const std::string& name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

// How many times `part` stands in `text`, without overlaps.
int CountIn(const std::string& text, const std::string& part);

// The system's temporary folder as it was first asked for, before any test pointed TMPDIR into a
// folder of its own.
fs::path BaseTemp();

// A fresh folder "<prefix>XXXXXX" below the system's temporary folder, removed when it goes unless
// the running test failed (its files are then left to look into). Throws when it cannot be made.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Environment variables changed for a while and put back as they were when it goes.
class EnvOverride {
 public:
  EnvOverride() = default;
  ~EnvOverride() { Restore(); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);
  void Restore();

 private:
  void Remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes root/tmp the temporary folder (the day logs land in it) and root/run, private to the
// user, the runtime folder (named mutexes, window endpoints), so that tests running side by side
// never meet.
void UsePrivateFolders(const fs::path& root, EnvOverride& env);

}  // namespace tvtest
