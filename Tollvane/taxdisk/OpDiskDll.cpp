#include "OpDiskDll.h"

#include <cstring>
#include <memory>

namespace {
constexpr const char* kLibraryName = "Korrand_SKPC.dll";
}

COpDiskDll::COpDiskDll() { Load(kLibraryName); }

// The Windows library changed the current folder while loading so that its own dependencies were
// found beside it; here the loader finds them through the library's run path, and the current
// folder, which every thread shares, stays untouched.
COpDiskDll::COpDiskDll(const std::string& folder) {
  if (folder.empty()) {
    Load(kLibraryName);
    return;
  }
  std::string base = folder;
  if (base.back() != '/' && base.back() != '\\') base.push_back('/');
  Load(base + kLibraryName);
}

void COpDiskDll::Load(const std::string& library) {
  if (!module_.Load(library)) return;
  entry_ = module_.Bind<OperateDiskFn>("OperateDisk");
}

std::string COpDiskDll::Call(const std::string& requestGbk) const {
  if (!IsUsable()) return {};
  auto area = std::make_unique<char[]>(kAnswerArea);
  std::memset(area.get(), 0, kAnswerArea);
  entry_(requestGbk.c_str(), area.get());
  return std::string(area.get(), strnlen(area.get(), kAnswerArea));
}
