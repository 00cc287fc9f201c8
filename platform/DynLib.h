#pragma once
// A library loaded at run time with one or more exports bound by name; unloaded in the destructor.
#include <filesystem>
#include <string>

namespace plat {

class DynLib {
 public:
  DynLib() = default;
  // Loads at once; see Load.
  explicit DynLib(const std::filesystem::path& library);
  ~DynLib();

  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;
  DynLib(DynLib&& other) noexcept;
  DynLib& operator=(DynLib&& other) noexcept;

  // The Windows form of a name is accepted and mapped ("CALib\Varnock.dll" -> "CALib/libVarnock.so").
  // A name with a folder part is loaded from there; a plain name ("Quarnel.dll") is looked for in
  // the program folder first and then in the system's library search path. Never throws: a
  // library that cannot be loaded leaves IsLoaded() false and the reason in LastError().
  // Any library held before is unloaded first.
  bool Load(const std::filesystem::path& library);
  void Unload();

  bool IsLoaded() const { return handle_ != nullptr; }
  // The file that was (or was to be) loaded, after mapping.
  const std::filesystem::path& Path() const { return path_; }
  const std::string& LastError() const { return lastError_; }

  // The address of an export, or nullptr (with LastError set) when the library is not loaded or
  // lacks it. A missing export does not change IsLoaded().
  void* Symbol(const char* name);

  template <class Fn>
  Fn Bind(const char* name) {
    return reinterpret_cast<Fn>(Symbol(name));
  }

 private:
  void* handle_ = nullptr;
  std::filesystem::path path_;
  std::string lastError_;
};

}  // namespace plat
