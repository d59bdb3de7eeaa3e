#include "engine/app_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/host.h"
#include "engine/main_loop_messenger.h"
#include "testing/fakes/temp_dir.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;

// Keeps the root the application mounts; the fixture reports into it.
class RecordingHost final : public Host {
 public:
  ~RecordingHost() override {
    if (root_ != nullptr) {
      gtk_widget_destroy(root_);
      g_object_unref(root_);
    }
  }

  void mountRoot(GtkWidget* root) override { root_ = GTK_WIDGET(g_object_ref_sink(root)); }
  Messenger& messenger() override { return messenger_; }
  GtkWindow* window() override { return nullptr; }
  const char* assetDirectory() const override { return "assets"; }

  Value report() const { return Value::parse(gtk_entry_get_text(GTK_ENTRY(root_))); }

 private:
  MainLoopMessenger messenger_;
  GtkWidget* root_ = nullptr;
};

// The stand-in application beside the test program.
fs::path fixtureLibrary() { return bundledAppLibrary(executableDirectory()); }

// A library the process has loaded that has no entry point: the engine.
fs::path engineLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&qv_engine_project_new), &info) == 0 || info.dli_fname == nullptr) {
    throw std::runtime_error("cannot find the engine library");
  }
  return fs::canonical(info.dli_fname);
}

// Every copy is a new file, so each case loads the library afresh.
fs::path copyInto(const fs::path& directory, const fs::path& library) {
  fs::path copy = directory / "libquillvane_app.so";
  fs::copy_file(library, copy);
  return copy;
}

std::string withLibrary(std::string text, const fs::path& library) {
  for (size_t at = text.find("LIBRARY"); at != std::string::npos; at = text.find("LIBRARY", at)) {
    text.replace(at, 7, library.string());
    at += library.string().size();
  }
  return text;
}

class AppLibraryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

struct Mode {
  std::string name;
  bool preloaded;
};

const std::vector<Mode> kModes = {{"opened on the spot", false}, {"preloaded", true}};

TEST_F(AppLibraryTest, APreloadedLibraryIsInitialisedOnItsOwnThreadAndStartsLikeOneOpenedOnTheSpot) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    qv::test::TempDir directory;
    const fs::path library = copyInto(directory.path(), fixtureLibrary());
    if (mode.preloaded) preloadAppLibrary(library);
    RecordingHost host;

    startAppLibrary(library, host, {"--log-level=debug", "two words"});

    const Value report = host.report();
    EXPECT_EQ(report["arguments"], (Value{"--log-level=debug", "two words"}));
    EXPECT_EQ(report["initialisedOnEntryThread"].get<bool>(), !mode.preloaded);
  }
}

// A second preload of a library already loading (the runner's, then the
// view's) still tells its caller when the load is over.
TEST_F(AppLibraryTest, EveryPreloadOfALibraryAlreadyLoadingIsToldWhenTheLoadIsOver) {
  qv::test::TempDir directory;
  const fs::path library = copyInto(directory.path(), fixtureLibrary());
  std::atomic<int> told = 0;
  preloadAppLibrary(library);
  preloadAppLibrary(library, [&told] { ++told; });
  preloadAppLibrary(library, [&told] { ++told; });

  for (int waited = 0; told < 2 && waited < 20'000; waited += 10) g_usleep(10'000);

  EXPECT_EQ(told, 2);
  RecordingHost host;
  startAppLibrary(library, host, {});
  EXPECT_EQ(host.report()["arguments"], Value::array());
}

TEST_F(AppLibraryTest, ALibraryThatCannotStartFailsWithTheSameMessageWhetherPreloadedOrNot) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& directory)> place;
    std::string message;  // "LIBRARY" stands for the library's path
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& directory) { return directory / "libquillvane_app.so"; },
       "cannot load the application library LIBRARY: LIBRARY: cannot open shared object file: "
       "No such file or directory"},
      {"not a library",
       [](const fs::path& directory) {
         fs::path library = directory / "libquillvane_app.so";
         std::ofstream(library) << std::string(4096, 'x');
         return library;
       },
       "cannot load the application library LIBRARY: LIBRARY: invalid ELF header"},
      {"no entry point", [](const fs::path& directory) { return copyInto(directory, engineLibrary()); },
       "the application library LIBRARY has no entry point quillvane_app_main: LIBRARY: "
       "undefined symbol: quillvane_app_main"},
      {"entry point fails",
       [](const fs::path& directory) { return copyInto(directory, fixtureLibrary()); },
       "the application library LIBRARY failed to start: its entry point returned 7"},
  };
  for (const Case& row : cases) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(row.name + ", " + mode.name);
      qv::test::TempDir directory;
      const fs::path library = row.place(directory.path());
      if (mode.preloaded) preloadAppLibrary(library);
      RecordingHost host;

      std::string message;
      try {
        startAppLibrary(library, host, {"--fail"});
      } catch (const AppLibraryError& error) {
        message = error.what();
      }

      EXPECT_EQ(message, withLibrary(row.message, library));
    }
  }
}

}  // namespace
}  // namespace qv::engine
