#include "CurlLibrary.h"

#include <dlfcn.h>

#include <chrono>
#include <future>
#include <mutex>
#include <system_error>

#ifndef TV_LIBCURL_SONAME
#define TV_LIBCURL_SONAME "libcurl.so.4"
#endif

namespace net {
namespace {

struct Loaded {
  const CurlApi* api = nullptr;
  std::string error;
};

template <class Fn>
bool Bind(void* library, const char* name, Fn& target, std::string& error) {
  target = reinterpret_cast<Fn>(::dlsym(library, name));
  if (!target) error = std::string("libcurl lacks ") + name;
  return target != nullptr;
}

// A system library, so only the system's search path is asked (not the program folder). It stays
// loaded for the life of the process, as a library linked at build time would.
Loaded Load() {
  static CurlApi api;
  Loaded result;
  void* library = ::dlopen(TV_LIBCURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = ::dlerror();
    result.error = std::string("cannot load " TV_LIBCURL_SONAME ": ") + (reason ? reason : "unknown error");
    return result;
  }
  decltype(&::curl_global_init) globalInit = nullptr;
  std::string& e = result.error;
  if (!Bind(library, "curl_global_init", globalInit, e) || !Bind(library, "curl_easy_init", api.easy_init, e) ||
      !Bind(library, "curl_easy_setopt", api.easy_setopt, e) ||
      !Bind(library, "curl_easy_perform", api.easy_perform, e) ||
      !Bind(library, "curl_easy_getinfo", api.easy_getinfo, e) ||
      !Bind(library, "curl_easy_cleanup", api.easy_cleanup, e) ||
      !Bind(library, "curl_easy_strerror", api.easy_strerror, e) ||
      !Bind(library, "curl_slist_append", api.slist_append, e) ||
      !Bind(library, "curl_slist_free_all", api.slist_free_all, e)) {
    return result;
  }
  // The one global initialisation, before any handle is made on any thread.
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    result.error = "libcurl did not initialise";
    return result;
  }
  result.api = &api;
  return result;
}

std::mutex g_mutex;
// Set by the first PreloadCurl (a load on its own thread) or the first Curl (a load on the caller's
// thread); its holder waits for that one load. Its destructor at exit waits for a load under way.
std::shared_future<Loaded> g_loaded;

std::shared_future<Loaded> Begin(std::launch how) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_loaded.valid()) {
    try {
      g_loaded = std::async(how, Load).share();
    } catch (const std::system_error&) {
      // No thread to be had: loaded by the first caller that needs it.
      g_loaded = std::async(std::launch::deferred, Load).share();
    }
  }
  return g_loaded;
}

}  // namespace

void PreloadCurl() { Begin(std::launch::async); }

void FinishCurlPreload() {
  std::shared_future<Loaded> load;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    load = g_loaded;
  }
  // A load left to its first user is not started here.
  if (load.valid() && load.wait_for(std::chrono::seconds(0)) != std::future_status::deferred) load.wait();
}

const CurlApi* Curl(std::string* error) {
  const std::shared_future<Loaded> load = Begin(std::launch::deferred);
  const Loaded& loaded = load.get();
  if (!loaded.api && error) *error = loaded.error;
  return loaded.api;
}

}  // namespace net
