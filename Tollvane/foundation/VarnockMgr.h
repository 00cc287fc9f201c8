#pragma once
// The certificate library Varnock, loaded at run time with its one export Get_CAInfo.
//
// Get_CAInfo (access key) takes and returns zero-terminated 8-bit (GBK) text with the C calling
// convention; the returned text belongs to the library and stays valid until the next call, so the
// caller copies it at once.
#include <filesystem>
#include <string>

#include "DynLib.h"

extern "C" {
typedef const char* (*TGet_CAInfo)(const char* accessKey);
}

class CVarnockMgr {
 public:
  // Makes `folder` the current folder while the library loads (the libraries Varnock depends on lie
  // there), then restores the folder that was current before. "Varnock.dll" names are mapped to
  // this system's file name. Never throws: a library that cannot be loaded leaves IsLoaded() false.
  CVarnockMgr(const std::filesystem::path& library, const std::filesystem::path& folder);
  ~CVarnockMgr();

  CVarnockMgr(const CVarnockMgr&) = delete;
  CVarnockMgr& operator=(const CVarnockMgr&) = delete;

  bool IsLoaded() const { return m_loaded; }
  // Why loading or binding failed ("" when both worked).
  const std::string& LastError() const { return m_module.LastError(); }

  // The bound export; null when the library lacks it (the library may still be loaded).
  TGet_CAInfo Get_CAInfo = nullptr;

 private:
  plat::DynLib m_module;
  bool m_loaded = false;
};
