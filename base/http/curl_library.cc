#include "base/http/curl_library.h"

#include <dlfcn.h>

#include <condition_variable>
#include <mutex>

#include "base/http/http_errors.h"
#include "base/process/loader_tables.h"

namespace qv::detail {
namespace {

[[noreturn]] void unavailable(const std::string& name, const char* reason) {
  throw HttpNetworkError("The HTTP library " + name + " could not be loaded: " +
                         (reason != nullptr ? reason : "unknown reason") + ".");
}

template <class F>
void bind(void* handle, const std::string& name, const char* symbol, F& slot) {
  dlerror();
  void* address = dlsym(handle, symbol);
  if (address == nullptr) unavailable(name, dlerror());
  slot = reinterpret_cast<F>(address);
}

}  // namespace

CurlLibrary loadCurlLibrary(const std::string& name, const std::string& gnutlsOnDemand) {
  // GnuTLS's own set-up at load (its algorithms, its system priorities, the
  // PKCS#11 layer) would stay resident for the process's life, some 0.8 MB,
  // though no request of ours uses it. Kept in the global scope so GnuTLS
  // binds its hook to it; found, by a bare name, beside the library calling.
  dlopen(gnutlsOnDemand.c_str(), RTLD_NOW | RTLD_GLOBAL);
  // Never closed: curl keeps global state for the process's life.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) unavailable(name, dlerror());
  CurlLibrary library{};
  bind(handle, name, "curl_global_init", library.global_init);
  bind(handle, name, "curl_easy_init", library.easy_init);
  bind(handle, name, "curl_easy_cleanup", library.easy_cleanup);
  bind(handle, name, "curl_easy_reset", library.easy_reset);
  bind(handle, name, "curl_easy_setopt", library.easy_setopt);
  bind(handle, name, "curl_easy_getinfo", library.easy_getinfo);
  bind(handle, name, "curl_easy_strerror", library.easy_strerror);
  bind(handle, name, "curl_easy_pause", library.easy_pause);
  bind(handle, name, "curl_free", library.free);
  bind(handle, name, "curl_multi_init", library.multi_init);
  bind(handle, name, "curl_multi_cleanup", library.multi_cleanup);
  bind(handle, name, "curl_multi_add_handle", library.multi_add_handle);
  bind(handle, name, "curl_multi_remove_handle", library.multi_remove_handle);
  bind(handle, name, "curl_multi_perform", library.multi_perform);
  bind(handle, name, "curl_multi_poll", library.multi_poll);
  bind(handle, name, "curl_multi_wakeup", library.multi_wakeup);
  bind(handle, name, "curl_multi_info_read", library.multi_info_read);
  bind(handle, name, "curl_slist_append", library.slist_append);
  bind(handle, name, "curl_slist_free_all", library.slist_free_all);
  bind(handle, name, "curl_url", library.url);
  bind(handle, name, "curl_url_cleanup", library.url_cleanup);
  bind(handle, name, "curl_url_get", library.url_get);
  bind(handle, name, "curl_url_set", library.url_set);
  // Thread-safe in the libcurl versions we take (7.84 and later).
  if (library.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) unavailable(name, "its global set-up failed");
  // libcurl came with some thirty libraries, now bound.
  releaseLoaderTables();
  return library;
}

namespace {

std::mutex& holdMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::optional<std::chrono::steady_clock::time_point>& heldUntil() {
  static auto* until = new std::optional<std::chrono::steady_clock::time_point>();
  return *until;
}

std::condition_variable& holdChanged() {
  static auto* changed = new std::condition_variable();
  return *changed;
}

}  // namespace

void holdCurlLoadUntil(std::optional<std::chrono::steady_clock::time_point> until) {
  std::lock_guard lock(holdMutex());
  heldUntil() = until;
  holdChanged().notify_all();
}

void waitWhileCurlLoadHeld(const std::function<bool()>& interrupted) {
  std::unique_lock lock(holdMutex());
  while (heldUntil() && std::chrono::steady_clock::now() < *heldUntil() && !interrupted()) {
    holdChanged().wait_until(lock, *heldUntil());
  }
}

void interruptCurlLoadWait() {
  std::lock_guard lock(holdMutex());
  holdChanged().notify_all();
}

bool curlLoadHeld() {
  std::lock_guard lock(holdMutex());
  return heldUntil() && std::chrono::steady_clock::now() < *heldUntil();
}

const CurlLibrary& curl() {
  static const CurlLibrary library = loadCurlLibrary(kCurlLibraryName);
  return library;
}

const TrustStore& systemTrust() {
  static const TrustStore trust = [] {
    CURL* probe = curl().easy_init();
    char* file = nullptr;
    char* directory = nullptr;
    if (probe != nullptr) {
      curl().easy_getinfo(probe, CURLINFO_CAINFO, &file);
      curl().easy_getinfo(probe, CURLINFO_CAPATH, &directory);
    }
    TrustStore found = systemTrustFrom(file != nullptr ? file : "", directory != nullptr ? directory : "");
    if (probe != nullptr) curl().easy_cleanup(probe);
    return found;
  }();
  return trust;
}

}  // namespace qv::detail
