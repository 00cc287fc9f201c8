/*
 * Loads Varnock with the given folder current during the load, binds Get_CAInfo on success, and
 * unloads it on destruction.
 */
#include "VarnockMgr.h"

#include <system_error>

CVarnockMgr::CVarnockMgr(const std::filesystem::path& library, const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path previous = std::filesystem::current_path(ec);
  const bool remembered = !ec;
  std::error_code changeError;
  if (!folder.empty()) std::filesystem::current_path(folder, changeError);
  if (m_module.Load(library)) {
    m_loaded = true;
    Get_CAInfo = m_module.Bind<TGet_CAInfo>("Get_CAInfo");
  }
  // Restores the old folder only when it was read and the change succeeded.
  if (remembered && !changeError && !folder.empty()) std::filesystem::current_path(previous, ec);
}

CVarnockMgr::~CVarnockMgr() {
  Get_CAInfo = nullptr;
  m_module.Unload();
}
