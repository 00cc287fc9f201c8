#pragma once
// The binding of the tax-disk maker's library Korrand_SKPC.dll (here libKorrand_SKPC.so) and its
// one entry OperateDisk(request, answer): a zero-terminated GBK request in, a zero-terminated GBK
// answer written into the caller's area of 1024 bytes. No length is passed.
#include <string>

#include "DynLib.h"

class COpDiskDll {
 public:
  using OperateDiskFn = int (*)(const char* request, char* answer);

  // The size of the answer area every call provides.
  static constexpr std::size_t kAnswerArea = 1024;

  // Without a folder the library is looked up by its bare name (program folder, then the
  // system's search path); with one (ending in "\" or "/") it is loaded from that folder.
  COpDiskDll();
  explicit COpDiskDll(const std::string& folder);
  ~COpDiskDll() = default;
  COpDiskDll(const COpDiskDll&) = delete;
  COpDiskDll& operator=(const COpDiskDll&) = delete;

  // The module is loaded (the entry may still be missing).
  bool IsLoaded() const { return module_.IsLoaded(); }
  // Loaded and the entry found: requests can be sent.
  bool IsUsable() const { return module_.IsLoaded() && entry_ != nullptr; }

  // Calls the entry with a cleared area and returns the text up to its first zero byte (never
  // more than the area). The binding must be usable.
  std::string Call(const std::string& requestGbk) const;

  // Why the library or its entry is missing ("" when usable).
  const std::string& LoadError() const { return module_.LastError(); }

 private:
  void Load(const std::string& library);

  OperateDiskFn entry_ = nullptr;
  plat::DynLib module_;
};
