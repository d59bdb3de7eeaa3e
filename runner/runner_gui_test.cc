// The runner as a user starts it: build/bundle/quillvane as a child process on
// a private Xvfb display of each test, inspected with our own X client.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "testing/test_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Only a guard against a hang; nothing waits for it to pass.
constexpr int kPatienceMs = 30'000;
constexpr char kTitle[] = "Quillvane Tracker";

fs::path bundleDirectory() { return qv::testing::buildDirectory() / "bundle"; }

class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (fs::temp_directory_path() / "qv-runner-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDirectory() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A child of the test with one of its descriptors piped back to the test.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    fs::path workingDirectory;
    std::map<std::string, std::string> environment;  // on top of the test's own
    int pipedDescriptor = STDERR_FILENO;
  };

  explicit ChildProcess(const Options& options) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], options.pipedDescriptor);
    if (options.pipedDescriptor != STDERR_FILENO) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (!options.workingDirectory.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    std::vector<std::string> environment = mergedEnvironment(options.environment);
    std::vector<char*> argv = pointers(options.argv);
    std::vector<char*> envp = pointers(environment);
    int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    pipe_ = fds[0];
    if (failed != 0) {
      close(pipe_);
      throw std::runtime_error("cannot start " + options.argv[0]);
    }
  }

  ~ChildProcess() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(pipe_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // The next line written to the piped descriptor; none at its end.
  std::optional<std::string> readLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (true) {
      if (size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{pipe_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "no line from the child within the patience limit";
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t count = read(pipe_, chunk, sizeof chunk);
      if (count <= 0) {
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<size_t>(count));
      output_.append(chunk, static_cast<size_t>(count));
    }
  }

  std::optional<std::string> readLineWhere(const std::function<bool(const std::string&)>& matches) {
    while (std::optional<std::string> line = readLine()) {
      if (matches(*line)) {
        return line;
      }
    }
    return std::nullopt;
  }

  // The exit status, or 128 + the signal that ended the child.
  int waitForExit() {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    pollfd ended{pidfd, POLLIN, 0};
    if (poll(&ended, 1, kPatienceMs) <= 0) {
      ADD_FAILURE() << "the child did not end within the patience limit";
      kill(pid_, SIGKILL);
    }
    close(pidfd);
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    drainOutput();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      if (!overrides.contains(std::string(text.substr(0, text.find('='))))) {
        merged.emplace_back(text);
      }
    }
    for (const auto& [key, value] : overrides) {
      merged.push_back(key + "=" + value);
    }
    return merged;
  }

  static std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const std::string& text : strings) {
      result.push_back(const_cast<char*>(text.c_str()));
    }
    result.push_back(nullptr);
    return result;
  }

  // What the child wrote after the last line read, so a failure can show it.
  void drainOutput() {
    int flags = fcntl(pipe_, F_GETFL);
    fcntl(pipe_, F_SETFL, flags | O_NONBLOCK);
    char chunk[4096];
    ssize_t count;
    while ((count = read(pipe_, chunk, sizeof chunk)) > 0) {
      output_.append(chunk, static_cast<size_t>(count));
    }
    fcntl(pipe_, F_SETFL, flags);
  }

  pid_t pid_ = -1;
  int pipe_ = -1;
  bool exited_ = false;
  std::string buffer_;
  std::string output_;
};

// An Xvfb server of the test's own, so window-manager properties set on its
// root window reach no other test, and our client connection to it.
class PrivateDisplay {
 public:
  PrivateDisplay()
      : server_({{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {}, {}, 3}) {
    std::optional<std::string> number = server_.readLine();
    if (!number) {
      throw std::runtime_error("Xvfb did not start");
    }
    name_ = ":" + *number;
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) {
      throw std::runtime_error("cannot connect to " + name_);
    }
  }

  ~PrivateDisplay() {
    XCloseDisplay(display_);
    kill(server_.pid(), SIGTERM);
    server_.waitForExit();
  }

  const std::string& name() const { return name_; }
  Display* x() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  // The values of a 32-bit property; empty when the window lacks it.
  std::vector<unsigned long> longs(Window window, const char* property) const {
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display_, window, atom(property), 0, 1 << 20, False, AnyPropertyType, &type, &format,
                           &count, &remaining, &data) == Success &&
        data != nullptr && format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      values.assign(items, items + count);
    }
    if (data != nullptr) {
      XFree(data);
    }
    return values;
  }

  std::string utf8(Window window, const char* property) const {
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display_, window, atom(property), 0, 1 << 16, False, atom("UTF8_STRING"), &type, &format,
                           &count, &remaining, &data) == Success &&
        data != nullptr) {
      text.assign(reinterpret_cast<char*>(data), count);
    }
    if (data != nullptr) {
      XFree(data);
    }
    return text;
  }

  // The mapped top-level window of a client process.
  Window windowOf(pid_t pid) const {
    Window rootReturn, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    XSync(display_, False);
    XQueryTree(display_, root(), &rootReturn, &parent, &children, &count);
    Window found = None;
    for (unsigned int i = 0; i < count && found == None; ++i) {
      XWindowAttributes attributes;
      std::vector<unsigned long> owner = longs(children[i], "_NET_WM_PID");
      if (!owner.empty() && owner[0] == static_cast<unsigned long>(pid) &&
          XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable) {
        found = children[i];
      }
    }
    if (children != nullptr) {
      XFree(children);
    }
    return found;
  }

  std::pair<unsigned int, unsigned int> size(Window window) const {
    Window rootReturn;
    int x, y;
    unsigned int width, height, border, depth;
    XGetGeometry(display_, window, &rootReturn, &x, &y, &width, &height, &border, &depth);
    return {width, height};
  }

  // What a window manager sends when the user closes the window.
  void requestClose(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  ChildProcess server_;
  std::string name_;
  Display* display_ = nullptr;
};

// Announces a window manager the way a real one does (_NET_SUPPORTING_WM_CHECK
// on the root and on its check window, which carries _NET_WM_NAME), without
// managing any window.
class FakeWindowManager {
 public:
  FakeWindowManager(const PrivateDisplay& display, const std::string& name) : display_(display) {
    Display* x = display.x();
    check_ = XCreateSimpleWindow(x, display.root(), -10, -10, 1, 1, 0, 0, 0);
    XChangeProperty(x, check_, display.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check_), 1);
    XChangeProperty(x, check_, display.atom("_NET_WM_NAME"), display.atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
    XChangeProperty(x, display.root(), display.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check_), 1);
    XSync(x, False);
  }

  ~FakeWindowManager() {
    XDeleteProperty(display_.x(), display_.root(), display_.atom("_NET_SUPPORTING_WM_CHECK"));
    XDestroyWindow(display_.x(), check_);
    XSync(display_.x(), False);
  }

 private:
  const PrivateDisplay& display_;
  Window check_;
};

std::unique_ptr<ChildProcess> startRunner(const PrivateDisplay& display, std::vector<std::string> arguments,
                                          const fs::path& workingDirectory,
                                          const fs::path& bundle = bundleDirectory()) {
  arguments.insert(arguments.begin(), (bundle / "quillvane").string());
  return std::make_unique<ChildProcess>(ChildProcess::Options{
      arguments, workingDirectory,
      {{"DISPLAY", display.name()}, {"GDK_BACKEND", "x11"}, {"QV_BENCH_FIRST_FRAME", "1"},
       {"QV_PRINT_ENTRY_ARGUMENTS", "1"}}});
}

bool drewFirstFrame(ChildProcess& runner) {
  return runner.readLineWhere([](const std::string& line) { return line == "first-frame"; }).has_value();
}

std::optional<nlohmann::json> handedOverArguments(ChildProcess& runner) {
  std::optional<std::string> line = runner.readLineWhere([](const std::string& text) { return text.starts_with('['); });
  if (!line) {
    return std::nullopt;
  }
  return nlohmann::json::parse(*line);
}

int closeAndWait(const PrivateDisplay& display, ChildProcess& runner) {
  display.requestClose(display.windowOf(runner.pid()));
  return runner.waitForExit();
}

class RunnerTest : public testing::Test {
 protected:
  PrivateDisplay display;
  TempDirectory workingDirectory;
};

TEST_F(RunnerTest, ArgumentsReachTheApplicationUntouchedAndClosingEndsWithStatus0) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--log-level=debug", "foo"},
      {"--help"},
      {"--gapplication-service"},
      {"--version", "-h", "--display=:99", "--", "", "two words", "\xc3\xbc"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(nlohmann::json(arguments).dump());
    std::unique_ptr<ChildProcess> runner = startRunner(display, arguments, workingDirectory.path());

    std::optional<nlohmann::json> received = handedOverArguments(*runner);
    ASSERT_TRUE(received.has_value()) << runner->output();
    EXPECT_EQ(*received, nlohmann::json(arguments));
    ASSERT_TRUE(drewFirstFrame(*runner)) << runner->output();
    EXPECT_EQ(closeAndWait(display, *runner), 0) << runner->output();
  }
}

TEST_F(RunnerTest, UnaskedTheArgumentsAreNotPrinted) {
  ChildProcess runner(ChildProcess::Options{{(bundleDirectory() / "quillvane").string(), "quiet"},
                                            workingDirectory.path(),
                                            {{"DISPLAY", display.name()}, {"GDK_BACKEND", "x11"},
                                             {"QV_BENCH_FIRST_FRAME", "1"}}});
  ASSERT_TRUE(drewFirstFrame(runner)) << runner.output();
  EXPECT_EQ(closeAndWait(display, runner), 0) << runner.output();
  EXPECT_EQ(runner.output().find("[\"quiet\"]"), std::string::npos) << runner.output();
  EXPECT_EQ(runner.output().find("[]"), std::string::npos) << runner.output();
}

TEST_F(RunnerTest, ASecondStartOpensAnIndependentWindow) {
  std::unique_ptr<ChildProcess> first = startRunner(display, {"first"}, workingDirectory.path());
  ASSERT_TRUE(drewFirstFrame(*first)) << first->output();
  std::unique_ptr<ChildProcess> second = startRunner(display, {"second"}, workingDirectory.path());
  ASSERT_TRUE(drewFirstFrame(*second)) << second->output();

  Window firstWindow = display.windowOf(first->pid());
  Window secondWindow = display.windowOf(second->pid());
  EXPECT_NE(firstWindow, static_cast<Window>(None));
  EXPECT_NE(secondWindow, static_cast<Window>(None));
  EXPECT_NE(firstWindow, secondWindow);

  EXPECT_EQ(closeAndWait(display, *second), 0) << second->output();
  EXPECT_EQ(display.windowOf(first->pid()), firstWindow) << "closing the second closed the first";
  EXPECT_EQ(closeAndWait(display, *first), 0) << first->output();
}

// The window draws with cairo: no OpenGL driver is loaded to start it.
TEST_F(RunnerTest, StartsWithoutLoadingAnOpenGLDriver) {
  std::unique_ptr<ChildProcess> runner = startRunner(display, {}, workingDirectory.path());
  ASSERT_TRUE(drewFirstFrame(*runner)) << runner->output();
  std::ifstream maps("/proc/" + std::to_string(runner->pid()) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    EXPECT_EQ(line.find("_dri.so"), std::string::npos) << line;
    EXPECT_EQ(line.find("libGLX_mesa"), std::string::npos) << line;
  }
  EXPECT_EQ(closeAndWait(display, *runner), 0) << runner->output();
}

struct TitleBarCase {
  std::string name;
  std::optional<std::string> windowManager;  // none: no window manager runs
  bool headerBar;
};

void PrintTo(const TitleBarCase& row, std::ostream* out) { *out << row.name; }

class RunnerTitleBarTest : public RunnerTest, public testing::WithParamInterface<TitleBarCase> {};

// A header bar makes the window client-side decorated, which GTK tells the
// window manager with _MOTIF_WM_HINTS: decorations flag set, no decorations.
bool clientSideDecorated(const PrivateDisplay& display, Window window) {
  std::vector<unsigned long> hints = display.longs(window, "_MOTIF_WM_HINTS");
  return hints.size() >= 3 && (hints[0] & 2) != 0 && hints[2] == 0;
}

// A copy of the bundle whose application leaves the window as the runner
// made it.
fs::path bundleWithWindowRuleApp(const fs::path& into);

TEST_P(RunnerTitleBarTest, HeaderBarOnlyUnderGnomeShellOnX11) {
  std::optional<FakeWindowManager> windowManager;
  if (GetParam().windowManager) {
    windowManager.emplace(display, *GetParam().windowManager);
  }
  TempDirectory directory;
  const fs::path bundle = bundleWithWindowRuleApp(directory.path());
  std::unique_ptr<ChildProcess> runner = startRunner(display, {}, workingDirectory.path(), bundle);
  ASSERT_TRUE(drewFirstFrame(*runner)) << runner->output();

  Window window = display.windowOf(runner->pid());
  ASSERT_NE(window, static_cast<Window>(None));
  EXPECT_EQ(display.utf8(window, "_NET_WM_NAME"), kTitle);
  EXPECT_EQ(clientSideDecorated(display, window), GetParam().headerBar);
  if (!GetParam().headerBar) {
    EXPECT_EQ(display.size(window), std::make_pair(396u, 720u));
  }
  EXPECT_EQ(closeAndWait(display, *runner), 0) << runner->output();
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, RunnerTitleBarTest,
                         testing::Values(TitleBarCase{"NoWindowManager", std::nullopt, false},
                                         TitleBarCase{"Openbox", "Openbox", false},
                                         TitleBarCase{"GnomeShell", "GNOME Shell", true},
                                         TitleBarCase{"GnomeShellInLowerCase", "gnome shell", false},
                                         TitleBarCase{"GnomeShellWithTrailingBlank", "GNOME Shell ", false}),
                         [](const testing::TestParamInfo<TitleBarCase>& info) { return info.param.name; });

void writeIcon(const fs::path& path, int size) {
  fs::create_directories(path.parent_path());
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
}

// The width and height of the first image in _NET_WM_ICON; none without an icon.
std::optional<std::pair<unsigned long, unsigned long>> iconSize(const PrivateDisplay& display, Window window) {
  std::vector<unsigned long> icon = display.longs(window, "_NET_WM_ICON");
  if (icon.size() < 2) {
    return std::nullopt;
  }
  return std::make_pair(icon[0], icon[1]);
}

TEST_F(RunnerTest, IconComesFromAnAssetsDirectoryInTheWorkingDirectoryElseFromTheBundle) {
  int bundleWidth = 0;
  int bundleHeight = 0;
  ASSERT_NE(gdk_pixbuf_get_file_info((bundleDirectory() / "data/assets/img/icon.png").c_str(), &bundleWidth,
                                     &bundleHeight),
            nullptr);
  ASSERT_NE(bundleWidth, 16);
  const auto bundleIcon = std::make_pair<unsigned long, unsigned long>(bundleWidth, bundleHeight);

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::optional<std::pair<unsigned long, unsigned long>> icon;
  };
  const std::vector<Case> cases = {
      {"assets directory with an icon", [](const fs::path& dir) { writeIcon(dir / "assets/img/icon.png", 16); },
       std::make_pair(16ul, 16ul)},
      {"assets directory without an icon", [](const fs::path& dir) { fs::create_directories(dir / "assets/img"); },
       std::nullopt},
      {"assets is a file", [](const fs::path& dir) { std::ofstream(dir / "assets") << "not a directory"; },
       bundleIcon},
      {"no assets", [](const fs::path&) {}, bundleIcon},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TempDirectory directory;
    row.prepare(directory.path());
    std::unique_ptr<ChildProcess> runner = startRunner(display, {}, directory.path());
    ASSERT_TRUE(drewFirstFrame(*runner)) << runner->output();

    Window window = display.windowOf(runner->pid());
    ASSERT_NE(window, static_cast<Window>(None));
    EXPECT_EQ(iconSize(display, window), row.icon);
    EXPECT_EQ(closeAndWait(display, *runner), 0) << runner->output();
  }
}

// A copy of the bundle elsewhere, so that its application library can be
// taken away or spoilt; the copy also shows that the bundle is relocatable.
fs::path copyBundle(const fs::path& into) {
  fs::path bundle = into / "bundle";
  fs::copy(bundleDirectory(), bundle, fs::copy_options::recursive);
  fs::remove(bundle / "lib/libquillvane_app.so");
  return bundle;
}

fs::path bundleWithWindowRuleApp(const fs::path& into) {
  fs::path bundle = copyBundle(into);
  fs::copy_file(qv::testing::buildDirectory() / "runner/window_rule_app/libquillvane_app.so",
                bundle / "lib/libquillvane_app.so");
  return bundle;
}

TEST_F(RunnerTest, AMissingOrBrokenApplicationLibraryEndsWithAMessageAndStatus1) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& lib)> spoil;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, "cannot open shared object file"},
      {"not a library", [](const fs::path& lib) { std::ofstream(lib / "libquillvane_app.so") << std::string(4096, 'x'); },
       "invalid ELF header"},
      {"no entry point",
       [](const fs::path& lib) { fs::copy_file(lib / "libquillvane_engine.so", lib / "libquillvane_app.so"); },
       "undefined symbol: quillvane_app_main"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TempDirectory directory;
    fs::path bundle = copyBundle(directory.path());
    row.spoil(bundle / "lib");
    fs::path library = bundle / "lib/libquillvane_app.so";

    std::unique_ptr<ChildProcess> runner = startRunner(display, {}, workingDirectory.path(), bundle);
    std::optional<std::string> message =
        runner->readLineWhere([](const std::string& line) { return line.starts_with("quillvane: "); });

    ASSERT_TRUE(message.has_value()) << runner->output();
    EXPECT_NE(message->find(library.string()), std::string::npos) << *message;
    EXPECT_NE(message->find(row.expected), std::string::npos) << *message;
    EXPECT_EQ(runner->waitForExit(), 1);
  }
}

}  // namespace
