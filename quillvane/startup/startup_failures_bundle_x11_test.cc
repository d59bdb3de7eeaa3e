// The failures a user meets, in the real bundle: build/bundle/quillvane on a
// display of its own with a window manager (Xvfb and openbox), its own session
// bus and unlocked keyring, and its own home. Folders are made read-only with
// a read-only bind mount and the profile folder full with a small tmpfs, both
// in a mount namespace of the bundle's own, so nothing outlives the test. The
// failure screens are saved to <build>/screenshots/bundle-*.png.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillvane/app/testing/bundle_driver.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a guard against a hang; nothing waits for it to pass.
constexpr auto kPatience = 30s;

using Environment = std::map<std::string, std::string>;

std::vector<std::string> mergedEnvironment(const Environment& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!overrides.contains(std::string(text.substr(0, text.find('='))))) merged.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) merged.push_back(key + "=" + value);
  return merged;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Runs a helper program to its end; its standard output, or nothing when it failed.
std::optional<std::string> run(std::vector<std::string> arguments, const Environment& environment = {},
                               const std::string& input = "") {
  int out[2];
  int in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  std::vector<std::string> env = mergedEnvironment(environment);
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(in[0]);
  if (failed == 0 && !input.empty()) {
    [[maybe_unused]] ssize_t written = write(in[1], input.data(), input.size());
  }
  close(in[1]);
  std::string output;
  char chunk[4096];
  for (ssize_t count; failed == 0 && (count = read(out[0], chunk, sizeof chunk)) > 0;) {
    output.append(chunk, static_cast<size_t>(count));
  }
  close(out[0]);
  if (failed != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// A helper that runs until the test stops it by its process id.
class Daemon {
 public:
  Daemon(std::vector<std::string> arguments, const Environment& environment, int outputFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
    if (outputFd >= 0) posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    std::vector<std::string> env = mergedEnvironment(environment);
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(env);
    const int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(devnull);
    if (failed != 0) throw std::runtime_error("cannot start " + arguments[0]);
  }
  ~Daemon() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A display, a window manager, a session bus and an unlocked keyring of the
// test's own: nothing another test does reaches them.
class PrivateDesktop {
 public:
  // `root` holds the keyring's own home and the bus socket.
  explicit PrivateDesktop(const fs::path& root) : root_(root) {
    const fs::path runtime = root / "run";
    int display[2];
    if (pipe2(display, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "800x900x24", "-nolisten", "tcp"},
                  Environment{}, display[1]);
    close(display[1]);
    display_ = ":" + readLine(display[0]);
    close(display[0]);

    int bus[2];
    if (pipe2(bus, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                          "--address=unix:path=" + (runtime / "bus").string()},
                 Environment{}, bus[1]);
    close(bus[1]);
    busAddress_ = readLine(bus[0]);
    close(bus[0]);

    window_manager_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, environment());
    x11_.emplace(display_.c_str());
    // The window manager announces itself before it manages windows; a
    // window it manages has its key bindings in place.
    if (!test::step("openbox announces itself on the root window", [&] { return x11_->windowManagerRunning(); })) {
      throw std::runtime_error("openbox did not start");
    }
    // A non-empty password on standard input creates and unlocks the login keyring.
    // Its keyring files live in the test's tree, so no item outlives the test.
    Environment keyring_environment = environment();
    keyring_environment["HOME"] = (root_ / "keyring-home").string();
    keyring_environment["XDG_DATA_HOME"] = (root_ / "keyring-home" / "data").string();
    keyring_environment["XDG_RUNTIME_DIR"] = runtime.string();
    fs::create_directories(root_ / "keyring-home" / "data");
    const std::optional<std::string> keyring =
        run({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"}, keyring_environment,
            "quillvane-test");
    if (!keyring) throw std::runtime_error("gnome-keyring-daemon failed");
    const auto at = keyring->find("GNOME_KEYRING_PID=");
    if (at != std::string::npos) keyring_pid_ = std::stoi(keyring->substr(at + 18));
    std::this_thread::sleep_for(500ms);
  }
  ~PrivateDesktop() {
    if (keyring_pid_ > 0) kill(keyring_pid_, SIGTERM);
  }

  Environment environment() const {
    return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", busAddress_}, {"GDK_BACKEND", "x11"}};
  }

  // The whole screen, as the user sees it.
  void screenshot(const std::string& name) const {
    const fs::path directory = qv::testing::buildDirectory() / "screenshots";
    fs::create_directories(directory);
    const fs::path file = directory / ("bundle-" + name + ".png");
    EXPECT_TRUE(run({"import", "-display", display_, "-window", "root", file.string()})) << file;
  }

  // A fresh profile's first start offers the capture set-up over the
  // window; Escape leaves it for later, as a person who came for something
  // else does.
  void leaveCaptureSetUpForLater(pid_t pid) const {
    const std::vector<std::string> search = {"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                             std::to_string(pid), "--name", "^Set up automated capture$"};
    std::optional<std::string> found;
    for (int attempt = 0; attempt < 300 && !(found && !found->empty()); ++attempt) {
      found = run(search, environment());
      if (!found) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(found && !found->empty()) << "the capture set-up was never offered";
    const std::string window = found->substr(0, found->find('\n'));
    EXPECT_TRUE(run({"xdotool", "windowactivate", "--sync", window, "key", "Escape"}, environment()));
    bool gone = false;
    for (int attempt = 0; attempt < 300 && !gone; ++attempt) {
      gone = !run(search, environment());
      if (!gone) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(gone) << "Escape left the capture set-up open";
  }

  // Alt+F4 on the process's window, through the window manager: once the
  // window is managed and active, and pressed again when the window itself
  // got the keys (the window manager's grab did not take them, so nothing
  // was closed).
  void pressAltF4(pid_t pid) {
    Window window = None;
    ASSERT_TRUE(test::step("the bundle's window is managed", [&] {
      window = x11_->windowOf(pid);
      return window != None && x11_->managed(window);
    })) << "the bundle has no visible window";
    const std::string id = std::to_string(window);
    ASSERT_TRUE(run({"xdotool", "windowactivate", "--sync", id}, environment()));
    ASSERT_TRUE(test::step("the bundle's window is active", [&] {
      return x11_->activeWindow() == window && !x11_->keyboardGrabbed();
    }));
    for (int press = 0; press < 3; ++press) {
      if (x11_->pressWindowManagerKeys(window, "alt+F4")) return;
      std::fprintf(stderr, "Alt+F4 reached the window, not openbox (%s); pressed again\n",
                   x11_->describeInput().c_str());
    }
    screenshot("alt-f4-not-taken");
    FAIL() << "openbox never took Alt+F4; the screen is saved as bundle-alt-f4-not-taken.png";
  }

 private:
  fs::path root_;
  std::string display_;
  std::string busAddress_;
  std::optional<Daemon> xvfb_;
  std::optional<Daemon> bus_;
  std::optional<Daemon> window_manager_;
  std::optional<test::X11Client> x11_;
  int keyring_pid_ = -1;
};

// How the bundle's own mount namespace differs from the test's.
struct Mounts {
  std::vector<fs::path> readOnly;
  std::optional<fs::path> smallTmpfs;
};

// The bundle as a child process in a mount namespace of its own, watched
// through its standard error.
class StartupFailuresBundle {
 public:
  StartupFailuresBundle(const Environment& environment, const Mounts& mounts) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string program = (qv::testing::buildDirectory() / "bundle" / "quillvane").string();
    std::vector<std::string> env = mergedEnvironment(environment);
    std::vector<char*> envp = pointers(env);
    std::vector<std::string> read_only;
    for (const fs::path& path : mounts.readOnly) read_only.push_back(path.string());
    const std::string tmpfs = mounts.smallTmpfs ? mounts.smallTmpfs->string() : "";
    char* argv[] = {program.data(), nullptr};
    // Between fork and exec only system calls: the test process has threads.
    pid_ = fork();
    if (pid_ == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(120);
      for (const std::string& path : read_only) {
        if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
          _exit(121);
        }
      }
      if (!tmpfs.empty() && mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) _exit(122);
      dup2(fds[1], STDERR_FILENO);
      execve(program.c_str(), argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    pipe_ = fds[0];
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ~StartupFailuresBundle() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(pipe_);
  }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // Reads until a line starts with `prefix`; that line, or nothing at the end of output.
  std::optional<std::string> waitForLine(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (true) {
      for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.starts_with(prefix)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{pipe_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t count = read(pipe_, chunk, sizeof chunk);
      if (count <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(count));
      output_.append(chunk, static_cast<size_t>(count));
    }
  }

  // Whether the process is still there after `wait`.
  bool stillRunningAfter(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    return !exited_ && waitpid(pid_, nullptr, WNOHANG) == 0;
  }

  // The exit status, or 128 + the signal that ended it.
  int waitForExit() {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    pollfd ended{pidfd, POLLIN, 0};
    if (poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
      ADD_FAILURE() << "the bundle did not end within the patience limit";
      kill(pid_, SIGKILL);
    }
    close(pidfd);
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    char chunk[4096];
    for (ssize_t count; (count = read(pipe_, chunk, sizeof chunk)) > 0;) output_.append(chunk, static_cast<size_t>(count));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  bool exited_ = false;
  std::string buffer_;
  std::string output_;
};

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

class StartupFailuresBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "read-only and full folders are made with mounts, which need root";
    for (const char* folder : {"home", "config", "data", "cache", "run"}) fs::create_directories(root_.path() / folder);
    fs::permissions(root_.path() / "run", fs::perms::owner_all);
    desktop_.emplace(root_.path());
  }

  Environment environment() const {
    Environment environment = desktop_->environment();
    environment["HOME"] = home().string();
    environment["XDG_CONFIG_HOME"] = (root_.path() / "config").string();
    environment["XDG_DATA_HOME"] = (root_.path() / "data").string();
    environment["XDG_CACHE_HOME"] = (root_.path() / "cache").string();
    environment["XDG_RUNTIME_DIR"] = (root_.path() / "run").string();
    // The exit status is what these tests read; the toolkit's leaks at exit are not theirs.
    environment["ASAN_OPTIONS"] = "detect_leaks=0";
    return environment;
  }

  fs::path home() const { return root_.path() / "home"; }
  // The data folder of the configuration assets: ~/.config/quillvane.
  fs::path dataRoot() const { return home() / ".config" / "quillvane"; }

  // Starts the bundle, expects the failure screen and returns the failed line.
  std::string expectFailureScreen(StartupFailuresBundle& bundle, const std::string& name) {
    const std::optional<std::string> failed = bundle.waitForLine("QuillvaneStartup stage=");
    std::optional<std::string> line = failed;
    while (line && line->find("outcome=failed") == std::string::npos) line = bundle.waitForLine("QuillvaneStartup stage=");
    EXPECT_TRUE(line) << bundle.output();
    EXPECT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete surface=recovery")) << bundle.output();
    // A few frames for the screen to draw.
    std::this_thread::sleep_for(1500ms);
    desktop_->screenshot(name);
    return line.value_or("");
  }

  void closeAndExpectStatus0(StartupFailuresBundle& bundle) {
    desktop_->pressAltF4(bundle.pid());
    EXPECT_EQ(bundle.waitForExit(), 0) << bundle.output();
  }

  test::TempDir root_;
  std::optional<PrivateDesktop> desktop_;
};

TEST_F(StartupFailuresBundleTest, AReadOnlyDataFolderIsNamedOnTheFailureScreen) {
  fs::create_directories(dataRoot());
  StartupFailuresBundle bundle(environment(), Mounts{{dataRoot()}, std::nullopt});
  const std::string failed = expectFailureScreen(bundle, "read-only-data-folder");
  EXPECT_NE(failed.find("category=filesystem_access error="), std::string::npos) << failed;
  EXPECT_NE(failed.find(dataRoot().string()), std::string::npos) << failed;
  EXPECT_NE(failed.find("Read-only file system"), std::string::npos) << failed;
  closeAndExpectStatus0(bundle);
}

TEST_F(StartupFailuresBundleTest, AReadOnlyConfigFolderIsNamedOnTheFailureScreen) {
  fs::create_directories(home() / ".config");
  StartupFailuresBundle bundle(environment(), Mounts{{home() / ".config"}, std::nullopt});
  const std::string failed = expectFailureScreen(bundle, "read-only-config-folder");
  EXPECT_NE(failed.find("category=filesystem_access error=Could not create the folder"), std::string::npos) << failed;
  EXPECT_NE(failed.find("Read-only file system"), std::string::npos) << failed;
  closeAndExpectStatus0(bundle);
}

TEST_F(StartupFailuresBundleTest, GarbageInThePreferenceFileIsNamedOnTheFailureScreen) {
  writeText(dataRoot() / "shared_preferences.json", "not json at all");
  StartupFailuresBundle bundle(environment(), Mounts{});
  const std::string failed = expectFailureScreen(bundle, "damaged-preference-file");
  EXPECT_NE(failed.find("error=The preference file "), std::string::npos) << failed;
  EXPECT_NE(failed.find("shared_preferences.json is not a JSON object."), std::string::npos) << failed;
  closeAndExpectStatus0(bundle);
}

TEST_F(StartupFailuresBundleTest, AGarbledImportMarkerIsNamedOnTheFailureScreen) {
  writeText(dataRoot() / ".profile-migration" / "legacy-root-import.complete", "{garbled");
  StartupFailuresBundle bundle(environment(), Mounts{});
  const std::string failed = expectFailureScreen(bundle, "damaged-import-marker");
  EXPECT_NE(failed.find("category=invalid_state error=Invalid legacy-root import marker."), std::string::npos)
      << failed;
  closeAndExpectStatus0(bundle);
}

void storeRegistryItem(const Environment& desktop, const std::string& value) {
  ASSERT_TRUE(run({"secret-tool", "store", "--label=Quillvane", "xdg:schema", "app.quillvane.Tracker.secrets", "key",
                   "quillvane_local_profile_registry_v1"},
                  desktop, value));
}

TEST_F(StartupFailuresBundleTest, ARegistryItemThatIsNotJsonIsNamedOnTheFailureScreen) {
  storeRegistryItem(desktop_->environment(), "{not a registry");
  StartupFailuresBundle bundle(environment(), Mounts{});
  const std::string failed = expectFailureScreen(bundle, "damaged-registry-item");
  EXPECT_NE(failed.find("category=invalid_state error=Invalid profile registry."), std::string::npos) << failed;
  closeAndExpectStatus0(bundle);
}

TEST_F(StartupFailuresBundleTest, ARegistryItemThatIsNotTextIsNotReportedAsAnUnavailableKeyring) {
  storeRegistryItem(desktop_->environment(), std::string("\xff\xfe\x01garbage", 10));
  StartupFailuresBundle bundle(environment(), Mounts{});
  const std::string failed = expectFailureScreen(bundle, "unreadable-registry-item");
  // The keyring answered, so the credential phase passes and the set-up names the damaged item.
  EXPECT_EQ(bundle.output().find("stage=credentialAccess outcome=failed"), std::string::npos) << bundle.output();
  EXPECT_NE(failed.find("stage=profileBootstrap outcome=failed category=platform_access"), std::string::npos)
      << failed;
  closeAndExpectStatus0(bundle);
}

TEST_F(StartupFailuresBundleTest, TheSecondCloseAfterAFailedShutdownEndsTheProcessWithStatus1) {
  fs::create_directories(dataRoot());
  StartupFailuresBundle bundle(environment(), Mounts{{}, dataRoot()});
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=runApp surface=application")) << bundle.output();
  ASSERT_NO_FATAL_FAILURE(desktop_->leaveCaptureSetUpForLater(bundle.pid()));
  std::this_thread::sleep_for(1500ms);
  // The profile folder fills up behind the running program.
  const fs::path seen = fs::path("/proc") / std::to_string(bundle.pid()) / "root" / dataRoot().relative_path();
  {
    std::ofstream filler(seen / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  desktop_->pressAltF4(bundle.pid());
  const std::optional<std::string> failed = bundle.waitForLine("QuillvaneStartup stage=shutdown outcome=failed");
  ASSERT_TRUE(failed) << bundle.output();
  EXPECT_NE(failed->find("No space left on device"), std::string::npos) << *failed;
  std::this_thread::sleep_for(1000ms);
  desktop_->screenshot("could-not-close");
  EXPECT_TRUE(bundle.stillRunningAfter(500ms)) << "the first close after the failure leaves the window showing it";

  desktop_->pressAltF4(bundle.pid());
  EXPECT_EQ(bundle.waitForExit(), 1) << bundle.output();
  EXPECT_NE(bundle.output().find("[SHUTDOWN] Closing after a failed shutdown: "), std::string::npos) << bundle.output();
}

}  // namespace
}  // namespace qv
