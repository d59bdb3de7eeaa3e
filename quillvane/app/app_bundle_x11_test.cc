// The bundle as a user starts it: build/bundle/quillvane as a child process on
// the session's display, with its own home and data folders, watched through
// its start-up lines on standard error and closed the way a window manager
// closes a window. Xlib is loaded at run time, as the application does.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "testing/fakes/fake_http_server.h"
#include "testing/fakes/temp_dir.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;

// Only a guard against a hang; nothing waits for it to pass.
constexpr int kPatienceMs = 30'000;

class Bundle {
 public:
  explicit Bundle(const std::map<std::string, std::string>& environment,
                  const fs::path& programPath = fs::path(QV_BUILD_DIR) / "bundle" / "quillvane") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    const std::string program = programPath.string();
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      if (!environment.contains(std::string(text.substr(0, text.find('='))))) merged.emplace_back(text);
    }
    for (const auto& [key, value] : environment) merged.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& text : merged) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    pipe_ = fds[0];
    if (failed != 0) throw std::runtime_error("cannot start " + program);
  }
  ~Bundle() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(pipe_);
  }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // Reads lines until one starts with `prefix`; false at the end of output or the patience limit.
  bool waitForLine(const std::string& prefix) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (true) {
      for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.starts_with(prefix)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{pipe_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t count = read(pipe_, chunk, sizeof chunk);
      if (count <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(count));
      output_.append(chunk, static_cast<size_t>(count));
    }
  }

  // The exit status, or 128 + the signal that ended it.
  int waitForExit() {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    pollfd ended{pidfd, POLLIN, 0};
    if (poll(&ended, 1, kPatienceMs) <= 0) {
      ADD_FAILURE() << "the bundle did not end within the patience limit";
      kill(pid_, SIGKILL);
    }
    close(pidfd);
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    // Whatever it wrote after the last line read.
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

// The few Xlib calls the test makes, from libX11 loaded at run time.
class X11Client {
 public:
  X11Client() {
    library_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) throw std::runtime_error("libX11 is missing");
    load(open_, "XOpenDisplay");
    load(close_, "XCloseDisplay");
    load(root_, "XDefaultRootWindow");
    load(atom_, "XInternAtom");
    load(query_, "XQueryTree");
    load(property_, "XGetWindowProperty");
    load(attributes_, "XGetWindowAttributes");
    load(send_, "XSendEvent");
    load(flush_, "XFlush");
    load(sync_, "XSync");
    load(free_, "XFree");
    // The session's X server can refuse a connection for a moment while
    // other clients of earlier tests are still being torn down.
    for (int attempt = 0; attempt < 50 && display_ == nullptr; ++attempt) {
      display_ = open_(nullptr);
      if (display_ == nullptr) usleep(100'000);
    }
    if (display_ == nullptr) throw std::runtime_error("no display");
  }
  ~X11Client() {
    if (display_ != nullptr) close_(display_);
    dlclose(library_);
  }

  // The mapped top-level window of a client process, or None.
  Window windowOf(pid_t pid) {
    Window rootReturn, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    sync_(display_, False);
    query_(display_, root_(display_), &rootReturn, &parent, &children, &count);
    Window found = None;
    for (unsigned int i = 0; i < count && found == None; ++i) {
      XWindowAttributes attributes;
      if (ownerOf(children[i]) == static_cast<unsigned long>(pid) && attributes_(display_, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
    }
    if (children != nullptr) free_(children);
    return found;
  }

  int widthOf(Window window) {
    XWindowAttributes attributes;
    attributes_(display_, window, &attributes);
    return attributes.width;
  }

  // What a window manager sends when the user closes the window.
  void requestClose(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom_(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom_(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    send_(display_, window, False, NoEventMask, &event);
    flush_(display_);
  }

  // Polls until the process has a mapped window.
  Window waitForWindow(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Window window = windowOf(pid); window != None) return window;
      usleep(20'000);
    }
    return None;
  }

 private:
  template <class F>
  void load(F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(library_, name));
    if (function == nullptr) throw std::runtime_error(std::string("libX11 lacks ") + name);
  }

  unsigned long ownerOf(Window window) {
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    unsigned long owner = 0;
    if (property_(display_, window, atom_(display_, "_NET_WM_PID", False), 0, 1, False, AnyPropertyType, &type,
                  &format, &count, &remaining, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
      owner = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) free_(data);
    return owner;
  }

  void* library_ = nullptr;
  Display* display_ = nullptr;
  Display* (*open_)(const char*) = nullptr;
  int (*close_)(Display*) = nullptr;
  Window (*root_)(Display*) = nullptr;
  Atom (*atom_)(Display*, const char*, Bool) = nullptr;
  Status (*query_)(Display*, Window, Window*, Window*, Window**, unsigned int*) = nullptr;
  int (*property_)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*, unsigned long*,
                   unsigned char**) = nullptr;
  Status (*attributes_)(Display*, Window, XWindowAttributes*) = nullptr;
  Status (*send_)(Display*, Window, Bool, long, XEvent*) = nullptr;
  int (*flush_)(Display*) = nullptr;
  int (*sync_)(Display*, Bool) = nullptr;
  int (*free_)(void*) = nullptr;
};

class AppBundleTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> isolatedHome() const {
    return {{"HOME", (home_.path() / "home").string()},
            {"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"GDK_BACKEND", "x11"}};
  }

  test::TempDir home_;
  X11Client x11_;
};

TEST_F(AppBundleTest, TwoCloseRequestsRunOneShutdownAndTheProcessEndsWithStatus0) {
  Bundle bundle(isolatedHome());
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowManagerComplete")) << bundle.output();
  // Whichever screen start-up ends on, a close request takes the one shutdown path.
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  Window window = x11_.waitForWindow(bundle.pid());
  ASSERT_NE(window, static_cast<Window>(None)) << bundle.output();
  x11_.requestClose(window);
  x11_.requestClose(window);
  EXPECT_EQ(bundle.waitForExit(), 0) << bundle.output();
  EXPECT_EQ(bundle.output().find("stage=shutdown"), std::string::npos) << bundle.output();
}

TEST_F(AppBundleTest, WithoutASessionBusStartUpShowsTheCredentialFailureScreen) {
  auto environment = isolatedHome();
  environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-bus").string();
  Bundle bundle(environment);
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup stage=credentialPreflight outcome=failed")) << bundle.output();
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=runApp surface=recovery")) << bundle.output();
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete surface=recovery"))
      << bundle.output();
  Window window = x11_.waitForWindow(bundle.pid());
  ASSERT_NE(window, static_cast<Window>(None)) << bundle.output();
  EXPECT_EQ(bundle.output().find("stage=applicationConfiguration"), std::string::npos)
      << "the container set-up never began, so the screen offers Try again";
  x11_.requestClose(window);
  EXPECT_EQ(bundle.waitForExit(), 0) << bundle.output();
}


// One request on the bundle's inspection socket; the answer line, or empty.
std::string inspect(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request = "{\"op\":\"snapshot\",\"schema\":1}\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[4096];
    for (ssize_t count; (count = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<size_t>(count));
  }
  ::close(fd);
  return answer;
}

// Waits until the socket answers a snapshot of a ready session.
bool waitForReadySnapshot(const fs::path& socket) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (inspect(socket).starts_with("{\"schema\":1,\"ok\":true,")) return true;
    usleep(50'000);
  }
  return false;
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SharedDataRootBundleTest : public AppBundleTest {
 protected:
  SharedDataRootBundleTest() {
    fs::create_directories(sockets_);
    fs::permissions(sockets_, fs::perms::owner_all, fs::perm_options::replace);
    // Font configuration keeps its caches to the end once text was drawn;
    // a frame watch whose frame never came is left behind at exit (known,
    // not what these tests are about).
    std::ofstream(home_.path() / "lsan.supp") << "leak:libfontconfig\nleak:qv::GtkFrameEvents::addPostFrameCallback\n";
  }
  fs::path dataRoot() const { return home_.path() / "home" / ".config" / "quillvane"; }
  std::map<std::string, std::string> withSocket(const std::string& name) const {
    auto environment = isolatedHome();
    environment["QUILLVANE_QA_INSPECTION_SOCKET"] = (sockets_ / name).string();
    environment["LSAN_OPTIONS"] = "suppressions=" + (home_.path() / "lsan.supp").string();
    return environment;
  }

  fs::path sockets_ = home_.path() / "sockets";
};

// Everything a first start made under the data folder is the owner's alone;
// a second bundle on the same folder shows why it cannot start, changes
// nothing and ends; the first keeps answering and loses nothing.
TEST_F(SharedDataRootBundleTest, SecondBundleOnTheDataFolderStopsAndTheFirstKeepsWorking) {
  const mode_t previous = ::umask(0);
  Bundle first(withSocket("first.sock"));
  ::umask(previous);
  ASSERT_TRUE(first.waitForLine("QuillvaneStartup milestone=diComplete")) << first.output();
  ASSERT_TRUE(waitForReadySnapshot(sockets_ / "first.sock")) << first.output();

  std::map<fs::path, std::string> before;
  for (const auto& entry : fs::recursive_directory_iterator(dataRoot())) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << entry.path();
    if (!S_ISDIR(info.st_mode) && !entry.path().string().ends_with("-shm")) {
      before[entry.path()] = contentOf(entry.path());
    }
  }
  struct stat root {};
  ASSERT_EQ(::stat(dataRoot().c_str(), &root), 0);
  EXPECT_EQ(root.st_mode & 07777, 0700u);

  Bundle second(withSocket("second.sock"));
  ASSERT_TRUE(second.waitForLine("QuillvaneStartup stage=applicationConfiguration outcome=failed")) << second.output();
  ASSERT_TRUE(second.waitForLine("QuillvaneStartup milestone=windowSetupComplete surface=recovery")) << second.output();
  Window window = x11_.waitForWindow(second.pid());
  ASSERT_NE(window, static_cast<Window>(None)) << second.output();
  EXPECT_EQ(second.output().find("stage=profileBootstrap"), std::string::npos) << second.output();
  x11_.requestClose(window);
  EXPECT_EQ(second.waitForExit(), 0) << second.output();
  EXPECT_FALSE(fs::exists(sockets_ / "second.sock"));

  // The first bundle may have gone on writing; nothing was rewritten.
  for (const auto& [file, content] : before) {
    if (file.string().ends_with("-wal")) continue;
    EXPECT_TRUE(contentOf(file).starts_with(content)) << file << " was rewritten by the second bundle";
  }
  EXPECT_TRUE(inspect(sockets_ / "first.sock").starts_with("{\"schema\":1,\"ok\":true,"));
  Window firstWindow = x11_.waitForWindow(first.pid());
  ASSERT_NE(firstWindow, static_cast<Window>(None));
  x11_.requestClose(firstWindow);
  EXPECT_EQ(first.waitForExit(), 0) << first.output();
}

// A copy of the bundle whose configuration points the update feed at a
// loopback server: the program and its assets copied, its libraries linked.
class LoopbackFeedBundleTest : public SharedDataRootBundleTest {
 protected:
  fs::path bundleWithFeed(const std::string& feedUrl) {
    const fs::path original = fs::path(QV_BUILD_DIR) / "bundle";
    const fs::path copy = home_.path() / "bundle";
    fs::create_directories(copy / "data");
    fs::copy_file(original / "quillvane", copy / "quillvane", fs::copy_options::overwrite_existing);
    if (!fs::exists(fs::symlink_status(copy / "lib"))) fs::create_directory_symlink(original / "lib", copy / "lib");
    fs::copy(original / "data", copy / "data", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const fs::path common = copy / "data" / "assets" / "config" / "common.json";
    nlohmann::json config = nlohmann::json::parse(contentOf(common));
    config["appcastUrl"] = feedUrl;
    std::ofstream(common, std::ios::trunc) << config.dump(2);
    return copy / "quillvane";
  }

  // The profile log once it holds `text`, or what it held at the patience limit.
  std::string waitForLog(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    std::string log;
    while (std::chrono::steady_clock::now() < deadline) {
      log.clear();
      if (fs::exists(dataRoot() / "profiles")) {
        for (const auto& entry : fs::recursive_directory_iterator(dataRoot() / "profiles")) {
          if (entry.path().extension() == ".log") log += contentOf(entry.path());
        }
      }
      if (log.find(text) != std::string::npos) return log;
      usleep(100'000);
    }
    return log;
  }

  test::FakeHttpServer feed_;
};

std::string hostileFeed(const std::string& doctype, const std::string& version, const std::string& notes) {
  return "<?xml version=\"1.0\"?>" + doctype +
         "<rss version=\"2.0\" xmlns:qv=\"https://schemas.quillvane.app/appcast/1\"><channel>"
         "<qv:hostIntegration version=\"" + version +
         "\" protocolVersion=\"3\" actionUrl=\"https://docs.quillvane.example/i\"><qv:description>" + notes +
         "</qv:description></qv:hostIntegration></channel></rss>";
}

struct HostileFeedCase {
  std::string name;
  std::string body;
  std::string logged;
  std::string socket;
};

// Each feed once crashed, stalled or flooded the program at start; now it
// starts, logs the refusal and keeps answering on the inspection socket.
TEST_F(LoopbackFeedBundleTest, HostileFeedsAreRefusedAndTheProgramStaysResponsive) {
  std::string references;
  for (int i = 0; i < 5000; ++i) references += "&a;";
  const std::vector<HostileFeedCase> cases = {
      {"entities", hostileFeed("<!DOCTYPE rss [<!ENTITY a \"" + std::string(100'000, 'x') + "\">]>", "1.2.4", references),
       "declares a document type", "entities.sock"},
      {"overlong version", hostileFeed("", "1.2.3-" + std::string(30'000, 'a'), "notes"), "longer than 256 characters", "version.sock"},
  };
  for (const HostileFeedCase& c : cases) {
    const std::string body = c.body;
    feed_.on("GET", "/appcast.xml", [body](const auto&) { return test::FakeHttpResponse::text(200, body); });
    const fs::path program = bundleWithFeed(feed_.baseUrl() + "/appcast.xml");
    Bundle bundle(withSocket(c.socket), program);
    const fs::path socket = sockets_ / c.socket;
    ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=diComplete")) << c.name << bundle.output();
    EXPECT_THAT(waitForLog(c.logged), ::testing::HasSubstr(c.logged)) << c.name;
    EXPECT_TRUE(waitForReadySnapshot(socket)) << c.name;
    Window window = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window, static_cast<Window>(None)) << c.name;
    x11_.requestClose(window);
    EXPECT_EQ(bundle.waitForExit(), 0) << c.name << bundle.output();
  }
}

}  // namespace
}  // namespace qv
