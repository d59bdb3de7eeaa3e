#include "engine/app_library.h"

#include <dlfcn.h>

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qv::engine {
namespace {

// The application's own libraries (the C++ toolkit bindings above all, tens
// of thousands of symbol references) look names up among the library's own
// dependencies first instead of through every library the runner has loaded:
// that halves the load. The sanitizers' run-time replaces the allocator for
// the whole process and refuses such a load, so their builds search as usual.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_APP_LIBRARY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_APP_LIBRARY_SANITIZED 1
#endif
#endif
#ifdef QV_APP_LIBRARY_SANITIZED
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

std::string lastDlError() {
  const char* error = dlerror();
  return error != nullptr ? error : "unknown error";
}

// Libraries being opened ahead, by path. Never destroyed: a thread still
// loading when the process ends must not take std::terminate with it.
class Preloads {
 public:
  static Preloads& instance() {
    static Preloads* preloads = new Preloads();
    return *preloads;
  }

  void start(const std::filesystem::path& library, std::function<void()> loaded) {
    const bool notify = static_cast<bool>(loaded);
    // The handle is never closed: the library stays loaded for the process.
    auto load = [library, loaded = std::move(loaded)] {
      dlopen(library.c_str(), kOpenFlags);
      if (loaded) loaded();
    };
    std::lock_guard lock(mutex_);
    if (loading_.contains(library)) {
      // Its dlopen waits for the load under way and then finds it done.
      if (notify) std::thread(std::move(load)).detach();
      return;
    }
    loading_.emplace(library, std::thread(std::move(load)));
  }

  void waitFor(const std::filesystem::path& library) {
    std::thread loading;
    {
      std::lock_guard lock(mutex_);
      auto found = loading_.find(library);
      if (found == loading_.end()) return;
      loading = std::move(found->second);
      loading_.erase(found);
    }
    loading.join();
  }

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::thread> loading_;
};

QvAppEntryPoint openEntryPoint(const std::filesystem::path& library) {
  // Then the dlopen below finds the library loaded, or fails as the preload did.
  Preloads::instance().waitFor(library);
  void* handle = dlopen(library.c_str(), kOpenFlags);
  if (handle == nullptr) {
    throw AppLibraryError("cannot load the application library " + library.string() + ": " + lastDlError());
  }
  dlerror();
  void* symbol = dlsym(handle, QV_APP_ENTRY_POINT);
  if (symbol == nullptr) {
    throw AppLibraryError("the application library " + library.string() + " has no entry point " +
                          QV_APP_ENTRY_POINT + ": " + lastDlError());
  }
  return reinterpret_cast<QvAppEntryPoint>(symbol);
}

}  // namespace

std::filesystem::path executableDirectory() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    throw AppLibraryError("cannot locate the running executable: " + error.message());
  }
  return executable.parent_path();
}

std::filesystem::path bundledAppLibrary(const std::filesystem::path& executableDirectory) {
  return executableDirectory / "lib" / "libquillvane_app.so";
}

std::filesystem::path bundledAssetDirectory(const std::filesystem::path& executableDirectory) {
  return executableDirectory / "data";
}

void preloadAppLibrary(const std::filesystem::path& library, std::function<void()> loaded) {
  Preloads::instance().start(library, std::move(loaded));
}

void startAppLibrary(const std::filesystem::path& library, Host& host, const std::vector<std::string>& arguments) {
  QvAppEntryPoint entryPoint = openEntryPoint(library);
  std::vector<const char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    argv.push_back(argument.c_str());
  }
  argv.push_back(nullptr);

  int status = 0;
  try {
    status = entryPoint(&host, static_cast<int>(arguments.size()), argv.data());
  } catch (const std::exception& e) {
    throw AppLibraryError("the application library " + library.string() + " failed to start: " + e.what());
  }
  if (status != 0) {
    throw AppLibraryError("the application library " + library.string() +
                          " failed to start: its entry point returned " + std::to_string(status));
  }
}

}  // namespace qv::engine
