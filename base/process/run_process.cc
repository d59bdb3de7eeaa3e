#include "base/process/run_process.h"

#include <chrono>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/scheduler.h"
#include "base/process/subprocess.h"

namespace qv {
namespace {

using detail::GioOperation;
using detail::GObjectPtr;

// --- Feeding standard input. A child that exits without reading all of it
// is not an error of the run.

struct WriteContext {
  GOutputStream* stream;
  const std::string* bytes;
};

void startWrite(void* context, GCancellable* cancellable, GAsyncReadyCallback callback,
                gpointer data) {
  auto* call = static_cast<WriteContext*>(context);
  g_output_stream_write_all_async(call->stream, call->bytes->data(), call->bytes->size(),
                                  G_PRIORITY_DEFAULT, cancellable, callback, data);
}

std::string finishWrite(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  bool written = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
  if (!written && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE)) {
    throw ProcessIoError("Could not write to the child process: " +
                         detail::takeErrorMessage(error));
  }
  g_clear_error(&error);
  g_output_stream_close(G_OUTPUT_STREAM(source), nullptr, nullptr);
  return {};
}

Task<std::string> feedInput(GOutputStream* stream, std::string bytes, GCancellable* cancellable) {
  auto kept = std::make_shared<const std::string>(std::move(bytes));
  WriteContext context{stream, kept.get()};
  co_return co_await GioOperation<std::string>(&startWrite, &context, &finishWrite, cancellable,
                                               kept);
}

// --- Collecting standard output and error whole.

struct DrainContext {
  GOutputStream* sink;
  GInputStream* source;
};

void startDrain(void* context, GCancellable* cancellable, GAsyncReadyCallback callback,
                gpointer data) {
  auto* call = static_cast<DrainContext*>(context);
  auto flags = static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                     G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET);
  g_output_stream_splice_async(call->sink, call->source, flags, G_PRIORITY_DEFAULT, cancellable,
                               callback, data);
}

std::string finishDrain(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  if (g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error) < 0) {
    throw ProcessIoError("Could not read from the child process: " +
                         detail::takeErrorMessage(error));
  }
  auto* memory = G_MEMORY_OUTPUT_STREAM(source);
  const auto* data = static_cast<const char*>(g_memory_output_stream_get_data(memory));
  return std::string(data == nullptr ? "" : data, g_memory_output_stream_get_data_size(memory));
}

Task<std::string> drain(GInputStream* stream, GCancellable* cancellable) {
  if (stream == nullptr) co_return std::string();
  GObjectPtr<GOutputStream> sink(g_memory_output_stream_new_resizable());
  DrainContext context{sink.get(), stream};
  co_return co_await GioOperation<std::string>(&startDrain, &context, &finishDrain, cancellable);
}

// --- Waiting for the end.

void startWait(void* process, GCancellable* cancellable, GAsyncReadyCallback callback,
               gpointer data) {
  g_subprocess_wait_async(static_cast<GSubprocess*>(process), cancellable, callback, data);
}

std::string finishWait(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  if (!g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error)) {
    throw ProcessIoError("Could not wait for the child process: " +
                         detail::takeErrorMessage(error));
  }
  return {};
}

Task<std::string> awaitEnd(GSubprocess* process, GCancellable* cancellable) {
  co_return co_await GioOperation<std::string>(&startWait, process, &finishWait, cancellable);
}

// Kills the child unless it was seen to end, so an abandoned run leaves none.
class KillUnlessEnded {
 public:
  explicit KillUnlessEnded(GSubprocess* process) : process_(process) {}
  ~KillUnlessEnded() {
    if (!ended_) g_subprocess_force_exit(process_);
  }
  void ended() { ended_ = true; }

 private:
  GSubprocess* process_;
  bool ended_ = false;
};

std::string timeoutMessage(const ProcessSpec& spec) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(*spec.timeout).count();
  return spec.argv.front() + " did not finish within " + std::to_string(millis) +
         " ms and was killed.";
}

}  // namespace

Task<ProcessResult> runProcess(ProcessSpec spec) {
  GObjectPtr<GSubprocess> process = detail::spawnSubprocess(spec, spec.standardInput.has_value());
  KillUnlessEnded killer(process.get());
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());

  std::vector<Task<std::string>> parts;
  parts.push_back(drain(g_subprocess_get_stdout_pipe(process.get()), cancellable.get()));
  parts.push_back(drain(g_subprocess_get_stderr_pipe(process.get()), cancellable.get()));
  parts.push_back(awaitEnd(process.get(), cancellable.get()));
  if (spec.standardInput) {
    parts.push_back(feedInput(g_subprocess_get_stdin_pipe(process.get()),
                              std::move(*spec.standardInput), cancellable.get()));
  }

  bool timed_out = false;
  TimerHandle timer;
  if (spec.timeout) {
    timer = Scheduler::current().schedule(*spec.timeout, [&] {
      timed_out = true;
      g_subprocess_force_exit(process.get());
      g_cancellable_cancel(cancellable.get());  // a grandchild may hold the pipes open
    });
  }
  std::vector<std::string> outputs;
  try {
    outputs = co_await whenAll(std::move(parts));
  } catch (const ProcessIoError&) {
    if (!timed_out) throw;
  }
  timer.cancel();
  if (timed_out) {
    co_await detail::waitForExit(process.get());
    killer.ended();
    throw ProcessTimeoutError(timeoutMessage(spec));
  }
  killer.ended();
  co_return ProcessResult{detail::exitOf(process.get()), std::move(outputs[0]),
                          std::move(outputs[1])};
}

}  // namespace qv
