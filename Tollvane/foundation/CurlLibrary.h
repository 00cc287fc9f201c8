#pragma once
// libcurl, loaded when the program first needs it rather than when the program file is loaded:
// with the TLS, Kerberos, LDAP and compression libraries it brings along it costs the start-up more
// than every other library of the program together. PreloadCurl begins that load on a thread of its
// own early in the start-up, so it runs beside the building of the first windows; the HTTP roads
// take the library from Curl, which waits for a load under way.
#include <curl/curl.h>

#include <string>

namespace net {

// The libcurl functions the program calls.
struct CurlApi {
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Starts loading libcurl in the background; once only, later calls (and calls after Curl) do nothing.
void PreloadCurl();
// Waits for a load that PreloadCurl began; starts none.
void FinishCurlPreload();

// libcurl, loaded and globally initialised; waits for a load that PreloadCurl began, or loads it
// here. nullptr when it cannot be loaded, with the reason in *error (when error is given).
const CurlApi* Curl(std::string* error = nullptr);

}  // namespace net
