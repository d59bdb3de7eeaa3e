#include "quillvane/services/inspection/qa_runtime_inspection.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/async/completer.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/services/inspection/runtime_inspection_snapshot.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

class PrivateDirectory {
 public:
  PrivateDirectory() {
    std::string pattern = (fs::temp_directory_path() / "qv-inspect-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~PrivateDirectory() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One client connection over the Unix socket. The test's thread drives both
// the server (GLib sources, virtual timers) and the client, never sleeping.
class Client {
 public:
  Client(const fs::path& path, VirtualScheduler& scheduler) : scheduler_(scheduler) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::system_error(errno, std::generic_category(), "connect");
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return;  // the server closed the connection
      sent += static_cast<std::size_t>(count);
      pump(4);
    }
  }

  // Runs the loop until the server closes the connection; what it answered.
  std::string answer() {
    for (int round = 0; round < 20000 && !closed_; ++round) pump(1);
    EXPECT_TRUE(closed_) << "the server never closed the connection";
    return received_;
  }

  bool closed() {
    pump(50);
    return closed_;
  }

  void hangUp() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  void pump(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      scheduler_.runUntilIdle();
      readAvailable();
    }
  }

  void readAvailable() {
    if (closed_ || fd_ < 0) return;
    char chunk[65536];
    for (;;) {
      const ssize_t count = ::recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (count > 0) {
        received_.append(chunk, static_cast<std::size_t>(count));
        continue;
      }
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      closed_ = true;
      return;
    }
  }

  VirtualScheduler& scheduler_;
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

const std::string kRequest = R"({"op":"snapshot","schema":1})";

std::string errorAnswer(const std::string& type, const std::string& message) {
  return R"({"schema":1,"ok":false,"error":{"type":")" + type + R"(","message":")" + message + "\"}}\n";
}

class QaRuntimeInspectionTest : public ::testing::Test {
 protected:
  QaRuntimeInspectionTest() {
    snapshot["observedAt"] = "2025-01-01T00:00:00.000Z";
    snapshot["pid"] = 77;
  }

  std::shared_ptr<QaRuntimeInspection> start() {
    return QaRuntimeInspection::start(socketPath().string(), [this]() -> Task<OrderedJson> { return read(this); });
  }

  static Task<OrderedJson> read(QaRuntimeInspectionTest* self) {
    ++self->reads;
    if (self->failure) std::rethrow_exception(self->failure);
    if (self->hold) {
      Task<bool> wait = self->hold->future();
      co_await std::move(wait);
    }
    co_return self->snapshot;
  }

  fs::path socketPath() const { return directory.path() / "inspect.sock"; }
  Client connect() { return Client(socketPath(), scheduler); }

  VirtualScheduler scheduler;
  ScopedScheduler use{scheduler};
  PrivateDirectory directory;
  OrderedJson snapshot = OrderedJson::object();
  std::exception_ptr failure;
  std::optional<Completer<bool>> hold;
  int reads = 0;
};

TEST_F(QaRuntimeInspectionTest, AnswersSnapshotAndClosesTheConnection) {
  auto inspection = start();
  Client client = connect();
  client.send(kRequest + "\n");
  EXPECT_EQ(client.answer(), R"({"schema":1,"ok":true,"observedAt":"2025-01-01T00:00:00.000Z","pid":77})"
                             "\n");
  EXPECT_EQ(inspection->openConnectionCount(), 0u);
}

TEST_F(QaRuntimeInspectionTest, SocketIsOwnerOnlyAndCloseRemovesIt) {
  auto inspection = start();
  struct stat info {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  inspection->close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath())));
  inspection->close();
}

TEST_F(QaRuntimeInspectionTest, RequestOfExactlyTheLimitIsAnswered) {
  auto inspection = start();
  std::string padded = kRequest;
  padded.append(QaRuntimeInspection::kMaxRequestBytes - 1 - padded.size(), ' ');
  Client fits = connect();
  fits.send(padded + "\n");
  EXPECT_EQ(fits.answer().rfind(R"({"schema":1,"ok":true,)", 0), 0u);

  Client over = connect();
  over.send(padded + " \n");
  EXPECT_EQ(over.answer(), "");
  EXPECT_EQ(reads, 1);
}

TEST_F(QaRuntimeInspectionTest, RequestInSeveralPiecesIsAnswered) {
  auto inspection = start();
  Client client = connect();
  client.send(R"({"schema":)");
  scheduler.advance(2s);
  client.send(R"( 1, "op": "snapshot")");
  client.send("}\n");
  EXPECT_EQ(client.answer().rfind(R"({"schema":1,"ok":true,)", 0), 0u);
}

TEST_F(QaRuntimeInspectionTest, SilentClientIsDroppedAfterThreeSeconds) {
  auto inspection = start();
  Client client = connect();
  client.send(R"({"op")");
  EXPECT_FALSE(client.closed());
  EXPECT_EQ(inspection->openConnectionCount(), 1u);
  scheduler.advance(3s);
  EXPECT_EQ(client.answer(), "");
  EXPECT_EQ(inspection->openConnectionCount(), 0u);
}

TEST_F(QaRuntimeInspectionTest, InvalidRequestsGetTheInvalidRequestAnswer) {
  auto inspection = start();
  for (const std::string& request :
       {std::string(R"({"op":"snapshot","schema":1,"extra":true})") + "\n",
        std::string(R"({"op":"snapshot","schema":"1"})") + "\n", kRequest + "\n" + kRequest + "\n",
        std::string("not json\n")}) {
    Client client = connect();
    client.send(request);
    EXPECT_EQ(client.answer(), errorAnswer("invalid_request", "Expected exactly snapshot schema 1.")) << request;
  }
  EXPECT_EQ(reads, 0);
}

TEST_F(QaRuntimeInspectionTest, NulJunkAndRepeatedMembersOverTheWireAreInvalid) {
  auto inspection = start();
  for (const std::string& request : {kRequest + std::string(1, '\0') + "junk\n",
                                     std::string(R"({"op":"snapshot","op":"snapshot","schema":1})") + "\n"}) {
    Client client = connect();
    client.send(request);
    EXPECT_EQ(client.answer(), errorAnswer("invalid_request", "Expected exactly snapshot schema 1."));
  }
  EXPECT_EQ(reads, 0);
}

TEST_F(QaRuntimeInspectionTest, AtMostEightConnectionsAreServedAtOnce) {
  auto inspection = start();
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 10; ++i) {
    waiting.push_back(std::make_unique<Client>(socketPath(), scheduler));
    waiting.back()->send(R"({"op")");
  }
  EXPECT_EQ(inspection->openConnectionCount(), QaRuntimeInspection::kMaxConnections);
  // One leaving lets one more in.
  waiting.front()->hangUp();
  for (int i = 1; i < 10; ++i) waiting[i]->closed();
  EXPECT_EQ(inspection->openConnectionCount(), QaRuntimeInspection::kMaxConnections);
  // The slow ones are dropped after their three seconds; the last one in the
  // backlog is then served.
  scheduler.advance(3s);
  for (int i = 1; i < 10; ++i) waiting[i]->closed();
  EXPECT_EQ(inspection->openConnectionCount(), 1u);
  waiting[9]->send("\n");
  EXPECT_EQ(waiting[9]->answer(), errorAnswer("invalid_request", "Expected exactly snapshot schema 1."));
}

// Every descriptor of the process taken: accept fails with EMFILE while the
// listening socket stays readable.
TEST_F(QaRuntimeInspectionTest, AcceptFailingForLackOfDescriptorsBacksOffInsteadOfSpinning) {
  auto inspection = start();
  Client client = connect();
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  std::vector<int> filler;
  rlimit lowered = original;
  lowered.rlim_cur = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    lowered.rlim_cur = std::max<rlim_t>(lowered.rlim_cur, std::stoul(entry.path().filename().string()) + 1);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  int busyTurns = 0;
  while (busyTurns < 1000 && g_main_context_iteration(nullptr, FALSE)) ++busyTurns;
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  EXPECT_LT(busyTurns, 1000) << "the accept watch kept firing";
  EXPECT_EQ(inspection->openConnectionCount(), 0u);

  scheduler.advance(QaRuntimeInspection::kAcceptBackoff);
  client.send(kRequest + "\n");
  EXPECT_EQ(client.answer().rfind(R"({"schema":1,"ok":true,)", 0), 0u);
}

TEST_F(QaRuntimeInspectionTest, ReaderFailuresAreAnsweredByKind) {
  auto inspection = start();
  failure = std::make_exception_ptr(SessionTransitionObservationError());
  Client transition = connect();
  transition.send(kRequest + "\n");
  EXPECT_EQ(transition.answer(), errorAnswer("session_transition", "Session changed during observation."));

  failure = std::make_exception_ptr(std::out_of_range("secret path /home/someone"));
  Client failed = connect();
  failed.send(kRequest + "\n");
  EXPECT_EQ(failed.answer(), errorAnswer("observation_failed", "out_of_range"));
}

TEST_F(QaRuntimeInspectionTest, SlowSnapshotTimesOutAfterFiveSeconds) {
  auto inspection = start();
  hold.emplace();
  Client client = connect();
  client.send(kRequest + "\n");
  EXPECT_FALSE(client.closed());
  scheduler.advance(5s);
  EXPECT_EQ(client.answer(), errorAnswer("observation_failed", "TimeoutError"));
}

TEST_F(QaRuntimeInspectionTest, PeerLeavingDuringAnswerDropsOnlyItsConnection) {
  auto inspection = start();
  hold.emplace();
  {
    Client leaving = connect();
    leaving.send(kRequest + "\n");
    EXPECT_EQ(inspection->openConnectionCount(), 1u);
    leaving.hangUp();
  }
  Client probe = connect();
  EXPECT_FALSE(probe.closed());
  EXPECT_EQ(inspection->openConnectionCount(), 1u);
  hold->complete(true);
  hold.reset();
  probe.send(kRequest + "\n");
  EXPECT_EQ(probe.answer().rfind(R"({"schema":1,"ok":true,)", 0), 0u);
}

TEST_F(QaRuntimeInspectionTest, CloseShutsOpenConnections) {
  auto inspection = start();
  Client client = connect();
  EXPECT_FALSE(client.closed());
  inspection->close();
  EXPECT_EQ(client.answer(), "");
}

TEST_F(QaRuntimeInspectionTest, EnvironmentDecidesWhetherASocketStarts) {
  ::unsetenv(QaRuntimeInspection::kEnvironmentVariable);
  EXPECT_EQ(QaRuntimeInspection::startFromEnvironment(nullptr), nullptr);
  ::setenv(QaRuntimeInspection::kEnvironmentVariable, "", 1);
  EXPECT_EQ(QaRuntimeInspection::startFromEnvironment(nullptr), nullptr);
  ::setenv(QaRuntimeInspection::kEnvironmentVariable, socketPath().c_str(), 1);
  auto inspection = QaRuntimeInspection::startFromEnvironment(nullptr);
  ::unsetenv(QaRuntimeInspection::kEnvironmentVariable);
  ASSERT_NE(inspection, nullptr);
  EXPECT_EQ(inspection->path(), socketPath());
  EXPECT_TRUE(fs::exists(fs::symlink_status(socketPath())));
}

// Start-up refusals: each unsafe place for the socket, and its message.
class QaInspectionPathTest : public QaRuntimeInspectionTest {
 protected:
  std::string refusal(const std::string& path) {
    try {
      QaRuntimeInspection::start(path, nullptr);
    } catch (const QaInspectionSocketError& error) {
      return error.what();
    }
    return "started";
  }
};

constexpr const char* kNotNormalized = "QA inspection socket must be a normalized absolute Linux path.";
constexpr const char* kNotDirectory = "QA inspection socket parent must be a real directory.";
constexpr const char* kSymlinked = "QA inspection socket path cannot traverse symlinks.";
constexpr const char* kNotPrivate = "QA inspection socket directory must be private (0700).";
constexpr const char* kExisting = "Refusing to replace an existing QA inspection socket path.";

TEST_F(QaInspectionPathTest, PathMustBeNormalizedAndAbsolute) {
  const std::string base = directory.path().string();
  for (const std::string& path : {std::string("inspect.sock"), std::string("./inspect.sock"),
                                  base + "/../" + directory.path().filename().string() + "/inspect.sock",
                                  base + "/./inspect.sock", base + "//inspect.sock", base + "/"}) {
    EXPECT_EQ(refusal(path), kNotNormalized) << path;
  }
}

TEST_F(QaInspectionPathTest, ParentMustBeADirectory) {
  std::ofstream(directory.path() / "plain") << "x";
  EXPECT_EQ(refusal((directory.path() / "plain" / "inspect.sock").string()), kNotDirectory);
  EXPECT_EQ(refusal((directory.path() / "missing" / "inspect.sock").string()), kNotDirectory);
}

TEST_F(QaInspectionPathTest, ParentMustNotTraverseSymlinks) {
  fs::create_directory(directory.path() / "real");
  fs::permissions(directory.path() / "real", fs::perms::owner_all);
  fs::create_directory_symlink(directory.path() / "real", directory.path() / "link");
  EXPECT_EQ(refusal((directory.path() / "link" / "inspect.sock").string()), kSymlinked);
}

TEST_F(QaInspectionPathTest, ParentMustBePrivate) {
  struct Case {
    mode_t mode;
    const char* expected;
  };
  for (const Case& c : {Case{0750, kNotPrivate}, Case{0701, kNotPrivate}, Case{01777, kNotPrivate},
                        Case{0700, "started"}, Case{0500, "started"}}) {
    fs::remove(socketPath());
    ASSERT_EQ(::chmod(directory.path().c_str(), c.mode), 0);
    if (c.mode == 0500 && ::geteuid() != 0) continue;  // only root may bind inside it
    EXPECT_EQ(refusal(socketPath().string()), c.expected) << std::oct << c.mode;
  }
  ::chmod(directory.path().c_str(), 0700);
}

TEST_F(QaInspectionPathTest, ParentOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  ASSERT_EQ(::chown(directory.path().c_str(), 12345, 12345), 0);
  EXPECT_EQ(refusal(socketPath().string()), kNotPrivate);
}

TEST_F(QaInspectionPathTest, ExistingPathIsNeverReplaced) {
  std::ofstream(socketPath()) << "keep me";
  EXPECT_EQ(refusal(socketPath().string()), kExisting);
  EXPECT_EQ(std::ifstream(socketPath()).get(), 'k');

  fs::remove(socketPath());
  fs::create_symlink(directory.path() / "nowhere", socketPath());
  EXPECT_EQ(refusal(socketPath().string()), kExisting);
  EXPECT_FALSE(fs::exists(directory.path() / "nowhere"));

  fs::remove(socketPath());
  auto first = start();
  EXPECT_EQ(refusal(socketPath().string()), kExisting);
}

TEST_F(QaInspectionPathTest, OverlongPathFailsTheBind) {
  const std::string path = (directory.path() / std::string(200, 's')).string();
  EXPECT_THROW(QaRuntimeInspection::start(path, nullptr), std::system_error);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

}  // namespace
}  // namespace qv
