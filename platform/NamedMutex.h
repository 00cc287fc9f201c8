#pragma once
// Named mutexes with the Windows meaning: one per name and user, held until its holder lets go
// or ends; a holder that dies releases it at once (the lock is an flock on a file of the
// per-user runtime folder, which the kernel drops with the process).
#include <filesystem>
#include <string>

namespace plat {

// The per-user runtime folder for mutexes and window endpoints: $XDG_RUNTIME_DIR/tv-runtime
// when XDG_RUNTIME_DIR is set to an absolute path, else $TMPDIR/tv-runtime-<uid> (or
// /tmp/tv-runtime-<uid>). It is created when missing and must be a real folder (no link) owned by
// this user; its mode is kept at 0700. Returns an empty path when it cannot be had safely.
std::filesystem::path RuntimeDir();

class NamedMutex {
 public:
  // Names are any text (UTF-8, Chinese included) and compare byte for byte, case included.
  explicit NamedMutex(std::string name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // CreateMutex: takes the name for this object. Returns true when this object now holds it;
  // false when another holder (another process, or another object of this process) has it,
  // which AlreadyExists() then reports, or when the lock file cannot be made (AlreadyExists()
  // false). Calling it again while holding returns true.
  bool TryAcquire();
  bool AlreadyExists() const { return alreadyExists_; }
  bool Held() const { return fd_ >= 0; }
  // Lets go of the name (the destructor does it too).
  void Release();

  // OpenMutex: true when someone holds the name right now.
  static bool Exists(const std::string& name);

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  int fd_ = -1;
  bool alreadyExists_ = false;
};

}  // namespace plat
