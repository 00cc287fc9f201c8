#pragma once
// The maker's network library Wistrel, loaded at run time with its one export HttpSend.
//
// HttpSend (address, request body, per-day request key) takes and returns zero-terminated 8-bit
// (GBK) texts with the C calling convention; the returned text belongs to the library and is
// copied at once by the caller.
#include <filesystem>
#include <string>

#include "DynLib.h"

extern "C" {
typedef const char* (*THttpSend)(const char* url, const char* body, const char* key);
}

class TWistrel {
 public:
  // Loads the library ("Wistrel.dll" is looked for as libWistrel.so in the program folder first)
  // and binds HttpSend. Never throws: a library that cannot be loaded leaves IsLoaded() false.
  explicit TWistrel(const std::filesystem::path& library);
  ~TWistrel();

  TWistrel(const TWistrel&) = delete;
  TWistrel& operator=(const TWistrel&) = delete;

  bool IsLoaded() const { return m_loaded; }
  // Why loading or binding failed ("" when both worked).
  const std::string& LastError() const { return m_module.LastError(); }

  // The bound export; null when the library lacks it (the library may still be loaded).
  THttpSend HttpSend = nullptr;

 private:
  plat::DynLib m_module;
  bool m_loaded = false;
};
