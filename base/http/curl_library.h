// detail: libcurl's entry points, loaded with dlopen at their first use
// instead of with the program. libcurl brings some forty libraries (TLS,
// LDAP, Kerberos, SSH ...) whose loading and relocation cost tens of
// milliseconds of every start, though nothing before the first frame sends a
// request. Only the HTTP client's files use these.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/http/trust_store.h"

namespace qv::detail {

struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_pause) easy_pause;
  decltype(&curl_free) free;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_set) url_set;
};

inline constexpr char kCurlLibraryName[] = "libcurl.so.4";
// Beside the application library in the bundle (base/http/gnutls_on_demand.cc).
inline constexpr char kGnutlsOnDemandLibraryName[] = "libquillvane_gnutls_on_demand.so";

// Opens `name` and looks up every entry point; curl's global state is set up
// once it is loaded. `gnutlsOnDemand` is loaded first where it is found, so
// the GnuTLS that libcurl's dependencies bring waits for a first use to set
// itself up; without it GnuTLS does so as it loads. Throws HttpNetworkError
// naming the library and what the loader said when it is missing or lacks an
// entry point.
CurlLibrary loadCurlLibrary(const std::string& name, const std::string& gnutlsOnDemand = kGnutlsOnDemandLibraryName);

// The process's libcurl (kCurlLibraryName), loaded by the first caller on
// whichever thread; a failed load is tried again by the next caller.
const CurlLibrary& curl();

// The system's authorities (systemTrustFrom over libcurl's built-in file and
// directory), worked out once; loads libcurl.
const TrustStore& systemTrust();

// Whether loading libcurl is held back (see HttpClient::deferLibraryLoad):
// until `until` passes, or not at all for none.
void holdCurlLoadUntil(std::optional<std::chrono::steady_clock::time_point> until);
bool curlLoadHeld();
// Sleeps while the load is held: until the hold's end, until it is lifted or
// changed, or until `interrupted` holds after interruptCurlLoadWait().
void waitWhileCurlLoadHeld(const std::function<bool()>& interrupted);
void interruptCurlLoadWait();

}  // namespace qv::detail
