#include "quillvane/utils/app_logger.h"
#include "quillvane/utils/text_pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/fs/atomic_file.h"
#include "quillvane/di/service_container.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// 2025-01-01T09:05:03.120Z
constexpr Instant kStart = Instant::fromMillis(1735722303120);

std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AppLoggerTest : public ::testing::Test {
 protected:
  fs::path logFile() const { return temp_.path() / "profiles" / "p" / "quillvane.log"; }

  std::shared_ptr<AppLogger> fileLogger(LogLevel level = LogLevel::trace) {
    return AppLogger::init(logFile(), level, clock_);
  }

  // The file's lines after the logger wrote them out.
  std::vector<std::string> writtenLines(AppLogger& logger) {
    logger.flush();
    return linesOf(logFile());
  }

  test::TempDir temp_;
  FakeClock wallClock_{kStart};
  LogClock clock_{wallClock_, TimeZone::utc()};
};

TEST_F(AppLoggerTest, LinesCarryTimeOfDayElapsedTimeAndLevelTag) {
  auto logger = fileLogger();
  logger->trace("t");
  logger->debug("d");
  logger->info("i");
  logger->warning("w");
  logger->error("e");
  const TextPattern format(R"(^\d\d:\d\d:\d\d\.\d{3} \(\+\d+:\d\d:\d\d\.\d{6}\)\[[TDIWE]\] )");
  const std::vector<std::string> lines = writtenLines(*logger);
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) EXPECT_TRUE(format.matches(line)) << line;
  EXPECT_EQ(lines[0], "09:05:03.120 (+0:00:00.000000)[T] t");
  EXPECT_EQ(lines[4], "09:05:03.120 (+0:00:00.000000)[E] e");
}

TEST_F(AppLoggerTest, TimeOfDayIsLocal) {
  LogClock kolkata(wallClock_, TimeZone::named("Asia/Kolkata"));
  auto logger = AppLogger::init(logFile(), LogLevel::info, kolkata);
  logger->info("x");
  EXPECT_EQ(writtenLines(*logger), std::vector<std::string>{"14:35:03.120 (+0:00:00.000000)[I] x"});
}

TEST_F(AppLoggerTest, ElapsedTimeCountsFromTheFirstFileLoggerOfTheClock) {
  auto first = fileLogger();
  wallClock_.advance(5s + 12345us);
  auto second = AppLogger::init(temp_.path() / "other.log", LogLevel::info, clock_);
  second->info("later");
  wallClock_.advance(27h);
  second->info("much later");
  second->flush();
  EXPECT_EQ(linesOf(temp_.path() / "other.log"),
            (std::vector<std::string>{"09:05:08.132 (+0:00:05.012345)[I] later",
                                      "12:05:08.132 (+27:00:05.012345)[I] much later"}));
}

TEST_F(AppLoggerTest, MultiLineMessagesStayOnOneLineAndEscapesAreStripped) {
  struct Row {
    LogLevel level;
    std::string message;
    std::string written;
  };
  const Row rows[] = {
      {LogLevel::warning, "first\nsecond", "[W] first[W] second"},
      {LogLevel::info, "trailing\n", "[I] trailing[I] "},
      {LogLevel::info, "\x1B[31mred\x1B[0m text", "[I] red text"},
      {LogLevel::debug, "a\x1B" "Mb\nc\x1B[1;32md", "[D] ab[D] cd"},
      {LogLevel::error, "", "[E] "},
      // A carriage return ends a line too, so no part can overwrite the one before it.
      {LogLevel::info, "shown\rhidden", "[I] shown[I] hidden"},
      {LogLevel::info, "crlf\r\nonce", "[I] crlf[I] once"},
      {LogLevel::info, "two\r\rreturns", "[I] two[I] [I] returns"},
  };
  auto logger = fileLogger();
  for (const Row& row : rows) {
    switch (row.level) {
      case LogLevel::debug: logger->debug(row.message); break;
      case LogLevel::warning: logger->warning(row.message); break;
      case LogLevel::error: logger->error(row.message); break;
      default: logger->info(row.message); break;
    }
  }
  const std::vector<std::string> lines = writtenLines(*logger);
  ASSERT_EQ(lines.size(), std::size(rows));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "09:05:03.120 (+0:00:00.000000)" + rows[i].written);
  }
}

TEST_F(AppLoggerTest, WritesOnlyItsLevelAndAbove) {
  auto logger = fileLogger(LogLevel::warning);
  logger->trace("t");
  logger->debug("d");
  logger->info("i");
  logger->warning("w");
  logger->error("e");
  EXPECT_EQ(writtenLines(*logger), (std::vector<std::string>{"09:05:03.120 (+0:00:00.000000)[W] w",
                                                              "09:05:03.120 (+0:00:00.000000)[E] e"}));
}

TEST_F(AppLoggerTest, SetUpRewritesTheFile) {
  fs::create_directories(logFile().parent_path());
  writeFileAtomically(logFile(), "a line of the previous session\n");
  auto logger = fileLogger();
  EXPECT_EQ(readFile(logFile()), "");
  logger->info("fresh");
  EXPECT_EQ(writtenLines(*logger), std::vector<std::string>{"09:05:03.120 (+0:00:00.000000)[I] fresh"});
}

TEST_F(AppLoggerTest, TwoLoggersInSequenceNeverBothWrite) {
  auto previous = fileLogger();
  previous->info("old session, still buffered");
  auto current = fileLogger();
  previous->info("old session after the rebuild");
  previous->error("old session error after the rebuild");
  current->info("new session");
  previous.reset();
  EXPECT_EQ(writtenLines(*current), std::vector<std::string>{"09:05:03.120 (+0:00:00.000000)[I] new session"});
}

TEST_F(AppLoggerTest, EveryLineReachesTheFileWithoutAFlush) {
  auto logger = fileLogger();
  logger->info("an info");
  EXPECT_THAT(readFile(logFile()), HasSubstr("[I] an info\n"));
  logger->warning("a warning");
  EXPECT_THAT(readFile(logFile()), HasSubstr("[W] a warning\n"));
  logger->error("the last words");
  EXPECT_THAT(readFile(logFile()), HasSubstr("[E] the last words\n"));
}

TEST_F(AppLoggerTest, SecretsNeverReachTheFile) {
  auto logger = fileLogger();
  const std::string messages[] = {
      R"({"access":"SECRET-1"})",
      R"([{"refresh":"SECRET-2"}])",
      "login password=SECRET-3 body {\"password\":\"SECRET-4\"}",
      "Authorization: Bearer SECRET-5",
      "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJTRUNSRVQtNiJ9.SECRET-6sig",
      "GET https://portal.quillvane.invalid/cb?code=SECRET-7&state=SECRET-8",
      "<html><body>SECRET-9</body></html>",
      "ApiException(401, SECRET-10)",
      "[SYNC] Failed: FormatException: SECRET-11",
      "provider api_key=SECRET-12",
      "access_code=SECRET-13",
      "private key: SECRET-14",
      "recovery code is SECRET-15",
      "refresh token is SECRET-16, done",
      "envelope=SECRET-17 salt=SECRET-18 ciphertext=SECRET-19",
      "ok\nsecret: SECRET-20",
      "personal access token: SECRET-21",
      "Authorization: Basic SECRET-22",
      "Authorization: Token SECRET-23",
      "Bearer: SECRET-24",
      R"(body "refresh_token":"SECRET-25")",
      "Cookie: session=SECRET-26; theme=dark",
      "GET https://alice:SECRET-27@sync.quillvane.invalid/",
      R"(password = "SECRET-28 SECRET-29")",
      "token eyAiYWxnIjoiSFMyNTYifQ.eyAic3ViIjoiU0VDUkVULTMwIn0.SECRET-30",
      "secret_key=SECRET-31",
      "passphrase=SECRET-32",
      "recovery key: SECRET-33",
      "dek=SECRET-34",
      "using sk-ant-SECRET35SECRET35SECRET35",
      "-----BEGIN PRIVATE KEY-----\nSECRET36SECRET36SECRET36SECRET36SECRET36SECRET36\n-----END PRIVATE KEY-----",
      "shown\rpassword=SECRET-37",
      "PlatformException(StorageError, password is SECRET-38)",
  };
  for (const std::string& message : messages) {
    logger->trace(message);
    logger->info(message);
    logger->error(message);
  }
  logger->flush();
  EXPECT_THAT(readFile(logFile()), Not(HasSubstr("SECRET")));
  EXPECT_EQ(linesOf(logFile()).size(), std::size(messages) * 3);
}

TEST_F(AppLoggerTest, UnopenableFileIsReportedOnceAndLoggingGoesOn) {
  writeFileAtomically(temp_.path() / "profiles", "a file where a directory belongs");
  ::testing::internal::CaptureStdout();
  auto logger = fileLogger();
  logger->info("one");
  logger->error("two");
  logger->flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Could not open the log file"));
  EXPECT_EQ(out.find("Could not"), out.rfind("Could not"));
}

TEST(ConsoleLoggerTest, PrintsTheColouredTagTwoBlanksAndTheRedactedMessage) {
  std::ostringstream out;
  auto logger = createConsoleLogger(out);
  logger->debug("below info");
  logger->info("[DI] password=hunter2");
  logger->error("gone");
  EXPECT_EQ(out.str(), "\x1B[32m[I]\x1B[0m  [DI] password=[redacted]\n\x1B[31m[E]\x1B[0m  gone\n");
}

TEST(ResolveLoggerOrFallbackTest, GivesTheRegisteredLoggerElseAConsoleLogger) {
  ServiceContainer& container = ServiceContainer::instance();
  container.clear();
  auto fallback = resolveLoggerOrFallback();
  ASSERT_NE(fallback, nullptr);
  EXPECT_NE(resolveLoggerOrFallback(), fallback);

  std::ostringstream out;
  auto registered = createConsoleLogger(out);
  container.registerInstance<AppLogger>(registered);
  EXPECT_EQ(resolveLoggerOrFallback(), registered);
  container.clear();
}

}  // namespace
}  // namespace qv
