/*
 * Binds the export once the library loads, and clears it before unloading.
 */
#include "Quarnel.h"

CQuarnel::CQuarnel(const std::filesystem::path& library) {
  if (m_module.Load(library)) LoadModuleLib = m_module.Bind<TLoadModuleLib>("LoadModuleLib");
}

CQuarnel::~CQuarnel() {
  LoadModuleLib = nullptr;
  m_module.Unload();
}
