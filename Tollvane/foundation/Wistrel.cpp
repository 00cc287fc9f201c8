/*
 * Loads Wistrel, binds HttpSend only on success, and clears it before unloading.
 */
#include "Wistrel.h"

TWistrel::TWistrel(const std::filesystem::path& library) {
  if (m_module.Load(library)) {
    m_loaded = true;
    HttpSend = m_module.Bind<THttpSend>("HttpSend");
  }
}

TWistrel::~TWistrel() {
  HttpSend = nullptr;
  m_module.Unload();
}
