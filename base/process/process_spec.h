// What to start as a child process and what comes back from it. A child is
// always started from an argument vector, never through a shell; a program
// name without "/" is looked up on PATH. Starting the first child makes this
// process ignore SIGPIPE (when nothing else handles it), so a child that stops
// reading gives a write error instead of ending the program.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/errors.h"
#include "base/time/instant.h"

namespace qv {

enum class ErrorStream {
  kPipe,     // captured (runProcess) or read line by line (ChildProcess)
  kInherit,  // shared with this process
  kDiscard,  // connected to /dev/null
};

struct ProcessSpec {
  ProcessSpec() = default;
  ProcessSpec(std::initializer_list<std::string> arguments) : argv(arguments) {}
  explicit ProcessSpec(std::vector<std::string> arguments) : argv(std::move(arguments)) {}

  std::vector<std::string> argv;  // argv[0] is the program
  // Changes to this process's environment: a value sets, none removes.
  std::map<std::string, std::optional<std::string>> environment;
  // False: the child gets only the values set in `environment`, none of
  // this process's own.
  bool inheritEnvironment = true;
  // The child is sent SIGTERM when this process dies, and does not run at
  // all when it died while the child was being started.
  bool endWithParent = false;
  std::optional<std::filesystem::path> workingDirectory;
  // Written to the child's standard input; without it the child reads /dev/null
  // (ChildProcess: written first, and the input stays open for more).
  std::optional<std::string> standardInput;
  ErrorStream standardError = ErrorStream::kPipe;
  // runProcess only: the child is killed when it runs longer.
  std::optional<Duration> timeout;
};

// How a child ended: exactly one of the two is set.
struct ProcessExit {
  std::optional<int> exitCode;  // it exited with this status
  std::optional<int> signal;    // a signal ended it

  bool succeeded() const { return exitCode == 0; }
  bool operator==(const ProcessExit&) const = default;
};

struct ProcessResult {
  ProcessExit exit;
  std::string standardOutput;
  std::string standardError;  // empty unless standardError is kPipe
};

// The program could not be started (missing, not executable, bad directory).
class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reading from or writing to a child's standard streams failed.
class ProcessIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A line longer than the reader's limit: it was skipped whole, and the next
// read goes on with the line after it.
class ProcessLineTooLongError : public std::runtime_error {
 public:
  ProcessLineTooLongError(std::size_t length, std::size_t limit)
      : std::runtime_error("A line of " + std::to_string(length) +
                           " bytes from the child process is over the limit of " +
                           std::to_string(limit) + "."),
        length_(length) {}
  std::size_t length() const { return length_; }  // without its end

 private:
  std::size_t length_;
};

// runProcess: the child outlived its time-out and was killed.
class ProcessTimeoutError : public TimeoutError {
 public:
  using TimeoutError::TimeoutError;
};

}  // namespace qv
