// A long-running child process spoken to line by line: lines written to its
// standard input, lines read from its standard output (and error). Writes go
// out in call order; reads of one stream are answered in call order, and a
// read abandoned by its task (a time-out) leaves its line for the next one.
// The handle owns the child: destroying it (or assigning over it) kills a
// child that still runs and ends pending reads. A moved-from handle may only
// be destroyed or assigned.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "base/process/process_spec.h"

namespace qv {

class ChildProcess {
 public:
  // Starts the child with its standard input and output piped. Throws
  // ProcessStartError, or std::invalid_argument for a spec with a timeout.
  static ChildProcess start(ProcessSpec spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // The operating system's process id.
  int pid() const;

  // Completes when the bytes are handed to the pipe. Throws ProcessIoError
  // when the child no longer reads (it ended, or closed its input).
  Task<void> write(std::string bytes);
  Task<void> writeLine(std::string_view line);  // appends "\n"
  // Ends the child's input once the queued writes are out.
  void closeInput();

  // The next line without its end ("\n", "\r\n" or "\r"), or none at the end
  // of the stream. readErrorLine needs ErrorStream::kPipe.
  Task<std::optional<std::string>> readLine();
  Task<std::optional<std::string>> readErrorLine();
  // The most bytes a line of standard output (error) may have; unbounded
  // unless set. A longer line is never held past the limit: its read throws
  // ProcessLineTooLongError and the next read gets the line after it.
  void setLineLimit(std::size_t bytes);
  void setErrorLineLimit(std::size_t bytes);

  void terminate();  // SIGTERM
  void kill();       // SIGKILL
  // How the child ended; any number of tasks may wait.
  Task<ProcessExit> wait();

 private:
  struct State;
  explicit ChildProcess(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace qv
