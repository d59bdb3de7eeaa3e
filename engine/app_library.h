// Finding and starting the application library of the bundle. A library once
// opened stays loaded for the life of the process: the GObject types it
// registers cannot be unregistered.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/host.h"

namespace qv::engine {

// The library could not be found, opened or started; the message names it.
class AppLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The directory of the running executable (from /proc/self/exe).
std::filesystem::path executableDirectory();

// lib/libquillvane_app.so beside the executable.
std::filesystem::path bundledAppLibrary(const std::filesystem::path& executableDirectory);

// The bundle's asset folder: data/ beside the executable.
std::filesystem::path bundledAssetDirectory(const std::filesystem::path& executableDirectory);

// Starts opening `library` on a thread of its own, so that its loading and
// relocation overlap what the caller does next; its static initialisers then
// run on that thread. Nothing is reported here: startAppLibrary() of the same
// path waits for the thread, opens the library itself and meets any failure
// the same way. While it loads, a dlopen or a new thread elsewhere in the
// process waits for it. `loaded`, when given, runs on a loading thread once
// the attempt is over, whether or not the library opened.
void preloadAppLibrary(const std::filesystem::path& library, std::function<void()> loaded = {});

// Opens `library` and runs its entry point with the host and the arguments.
// Throws AppLibraryError when the library cannot be opened, has no entry
// point, or its entry point fails.
void startAppLibrary(const std::filesystem::path& library, Host& host, const std::vector<std::string>& arguments);

}  // namespace qv::engine
