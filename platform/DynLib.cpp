/*
 * Owns one dlopen handle, closed by Unload, the destructor or a move assignment; it can be moved
 * but never copied. Load maps the name, prefers a copy in the program folder for a plain name,
 * opens it with all symbols resolved at once and records the path it tried. Symbol binds exports
 * from that handle. Failures return false or nullptr and leave the reason in lastError_.
 */
#include "DynLib.h"

#include <dlfcn.h>

#include <system_error>
#include <utility>

#include "Paths.h"

namespace plat {
namespace {

std::string DlError() {
  const char* e = ::dlerror();
  // dlerror gives null when no error is pending, so the message always carries some reason.
  return e ? e : "unknown error";
}

}  // namespace

DynLib::DynLib(const std::filesystem::path& library) { Load(library); }

DynLib::~DynLib() { Unload(); }

DynLib::DynLib(DynLib&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      lastError_(std::move(other.lastError_)) {}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
  if (this != &other) {
    Unload();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
    lastError_ = std::move(other.lastError_);
  }
  return *this;
}

bool DynLib::Load(const std::filesystem::path& library) {
  Unload();
  lastError_.clear();
  std::string mapped = MapFileName(library.string());
  path_ = mapped;
  if (mapped.empty()) {
    lastError_ = "no library name given";
    return false;
  }
  if (mapped.find('/') == std::string::npos) {
    // A plain name: the program's own folder comes first, as on Windows.
    std::filesystem::path local = ProgramDir() / mapped;
    std::error_code ec;
    // With an empty ProgramDir, local would be relative to the working folder, so the check is
    // skipped.
    if (!ProgramDir().empty() && std::filesystem::is_regular_file(local, ec)) path_ = local;
  }
  ::dlerror();
  // The dlerror call above clears any older error, so DlError reports the failure of this call.
  handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    lastError_ = "cannot load " + path_.string() + ": " + DlError();
    return false;
  }
  return true;
}

void DynLib::Unload() {
  if (handle_) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

void* DynLib::Symbol(const char* name) {
  if (!handle_) {
    lastError_ = std::string("cannot bind ") + (name ? name : "") + ": no library loaded";
    return nullptr;
  }
  if (!name || !*name) {
    lastError_ = "cannot bind an export without a name";
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address) {
    lastError_ = std::string("export ") + name + " not found in " + path_.string() + ": " + DlError();
  }
  return address;
}

}  // namespace plat
