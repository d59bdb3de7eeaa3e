#include "base/process/child_process.h"

#include <signal.h>

#include <cstdlib>
#include <deque>

#include "base/async/completer.h"
#include "base/process/line_reader.h"
#include "base/process/subprocess.h"

namespace qv {

using detail::GObjectPtr;

// Shared by the handle and every pending operation, so callbacks that arrive
// after the handle is gone find live objects.
struct ChildProcess::State : std::enable_shared_from_this<State> {
  GObjectPtr<GSubprocess> process;
  std::shared_ptr<detail::LineReader> output;
  std::shared_ptr<detail::LineReader> errors;
  GOutputStream* input = nullptr;  // owned by the process
  Completer<ProcessExit> exited;

  // Bytes not yet handed to GIO, and one waiter per write, by end offset.
  std::string queued;
  std::deque<std::pair<std::size_t, Completer<void>>> writers;
  std::size_t queuedEnd = 0;   // total bytes ever queued
  std::size_t writtenEnd = 0;  // total bytes written
  bool writing = false;
  bool closeRequested = false;
  std::optional<std::string> writeFailure;

  // One write handed to GIO; keeps the state and the bytes alive until done.
  struct WriteCall {
    std::shared_ptr<State> state;
    std::string bytes;
  };

  void enqueue(std::string bytes, Completer<void> done);
  void startWrite();
  void finishWrite(GAsyncResult* result);
  void closeInputNow();
};

namespace {

std::shared_ptr<detail::LineReader> lineReader(GInputStream* stream) {
  if (stream == nullptr) return nullptr;
  return std::make_shared<detail::LineReader>(stream);
}

}  // namespace

void ChildProcess::State::enqueue(std::string bytes, Completer<void> done) {
  if (writeFailure || closeRequested || input == nullptr) {
    done.fail(std::make_exception_ptr(
        ProcessIoError(writeFailure.value_or("The input of the child process is closed."))));
    return;
  }
  queuedEnd += bytes.size();
  queued += bytes;
  writers.emplace_back(queuedEnd, std::move(done));
  if (!writing) startWrite();
}

void ChildProcess::State::startWrite() {
  writing = true;
  auto* call = new WriteCall{shared_from_this(), std::move(queued)};
  queued.clear();
  g_output_stream_write_all_async(
      input, call->bytes.data(), call->bytes.size(), G_PRIORITY_DEFAULT, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<WriteCall> finished(static_cast<WriteCall*>(data));
        finished->state->writtenEnd += finished->bytes.size();
        finished->state->finishWrite(result);
      },
      call);
}

void ChildProcess::State::finishWrite(GAsyncResult* result) {
  GError* error = nullptr;
  if (!g_output_stream_write_all_finish(input, result, nullptr, &error)) {
    writeFailure = "Could not write to the child process: " + detail::takeErrorMessage(error);
  }
  while (!writers.empty() && (writeFailure || writers.front().first <= writtenEnd)) {
    Completer<void> done = std::move(writers.front().second);
    writers.pop_front();
    if (writeFailure) {
      done.fail(std::make_exception_ptr(ProcessIoError(*writeFailure)));
    } else {
      done.complete();
    }
  }
  writing = false;
  if (!queued.empty() && !writeFailure) {
    startWrite();
  } else if (closeRequested) {
    closeInputNow();
  }
}

void ChildProcess::State::closeInputNow() {
  if (input == nullptr) return;
  g_output_stream_close(input, nullptr, nullptr);
  input = nullptr;
}

ChildProcess ChildProcess::start(ProcessSpec spec) {
  if (spec.timeout) throw std::invalid_argument("A child process takes no time-out.");
  auto state = std::make_shared<State>();
  state->process = detail::spawnSubprocess(spec, true);
  GSubprocess* process = state->process.get();
  state->output = lineReader(g_subprocess_get_stdout_pipe(process));
  state->errors = lineReader(g_subprocess_get_stderr_pipe(process));
  state->input = g_subprocess_get_stdin_pipe(process);
  g_subprocess_wait_async(
      process, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Completer<ProcessExit>> exited(static_cast<Completer<ProcessExit>*>(data));
        GError* error = nullptr;
        if (g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error)) {
          exited->complete(detail::exitOf(G_SUBPROCESS(source)));
        } else {
          exited->fail(std::make_exception_ptr(ProcessIoError(
              "Could not wait for the child process: " + detail::takeErrorMessage(error))));
        }
      },
      new Completer<ProcessExit>(state->exited));
  ChildProcess child(std::move(state));
  if (spec.standardInput) {
    child.state_->enqueue(std::move(*spec.standardInput), Completer<void>());
  }
  return child;
}

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess previous(std::move(state_));
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  if (!state_->exited.isCompleted()) g_subprocess_force_exit(state_->process.get());
  // A grandchild may keep the pipes open; pending reads must not wait for it.
  state_->output->stop();
  if (state_->errors) state_->errors->stop();
}

int ChildProcess::pid() const {
  const char* identifier = g_subprocess_get_identifier(state_->process.get());
  return identifier == nullptr ? 0 : std::atoi(identifier);
}

Task<void> ChildProcess::write(std::string bytes) {
  Completer<void> done;
  state_->enqueue(std::move(bytes), done);
  return done.future();
}

Task<void> ChildProcess::writeLine(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  return write(std::move(bytes));
}

void ChildProcess::closeInput() {
  state_->closeRequested = true;
  if (!state_->writing) state_->closeInputNow();
}

Task<std::optional<std::string>> ChildProcess::readLine() {
  return detail::LineReader::next(state_->output);
}

Task<std::optional<std::string>> ChildProcess::readErrorLine() {
  if (!state_->errors) throw std::logic_error("The error stream of this child is not piped.");
  return detail::LineReader::next(state_->errors);
}

void ChildProcess::setLineLimit(std::size_t bytes) { state_->output->setLineLimit(bytes); }

// A stream that is not piped is never read, so there is nothing to bound.
void ChildProcess::setErrorLineLimit(std::size_t bytes) {
  if (state_->errors) state_->errors->setLineLimit(bytes);
}

void ChildProcess::terminate() { g_subprocess_send_signal(state_->process.get(), SIGTERM); }

void ChildProcess::kill() { g_subprocess_force_exit(state_->process.get()); }

Task<ProcessExit> ChildProcess::wait() { return state_->exited.future(); }

}  // namespace qv
