#pragma once
// The maker's settings module Quarnel, loaded at run time with its one export LoadModuleLib.
//
// LoadModuleLib (text, text) takes and returns zero-terminated 8-bit texts with the C calling
// convention; the returned text belongs to the library.
#include <filesystem>
#include <string>

#include "DynLib.h"

extern "C" {
typedef const char* (*TLoadModuleLib)(const char* first, const char* second);
}

class CQuarnel {
 public:
  // Loads "Quarnel.dll" (libQuarnel.so) from the program folder or else through the system's
  // library search, and binds LoadModuleLib. `library` exists for tests; the program uses the
  // default. Never throws.
  explicit CQuarnel(const std::filesystem::path& library = "Quarnel.dll");
  ~CQuarnel();

  CQuarnel(const CQuarnel&) = delete;
  CQuarnel& operator=(const CQuarnel&) = delete;

  // True when the library is held (whether or not the export was found).
  bool IsLoaded() const { return m_module.IsLoaded(); }
  const std::string& LastError() const { return m_module.LastError(); }

  // The bound export; null when the library is missing or lacks it. Test it before calling.
  TLoadModuleLib LoadModuleLib = nullptr;

 private:
  plat::DynLib m_module;
};
