#include "base/process/subprocess.h"

#include <gio/gunixoutputstream.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace qv::detail {
namespace {

GSubprocessFlags flagsFor(const ProcessSpec& spec, bool pipe_input) {
  int flags = G_SUBPROCESS_FLAGS_STDOUT_PIPE;
  if (pipe_input) flags |= G_SUBPROCESS_FLAGS_STDIN_PIPE;
  switch (spec.standardError) {
    case ErrorStream::kPipe: flags |= G_SUBPROCESS_FLAGS_STDERR_PIPE; break;
    case ErrorStream::kDiscard: flags |= G_SUBPROCESS_FLAGS_STDERR_SILENCE; break;
    case ErrorStream::kInherit: break;
  }
  return static_cast<GSubprocessFlags>(flags);
}

void startWait(void* process, GCancellable* cancellable, GAsyncReadyCallback callback,
               gpointer data) {
  g_subprocess_wait_async(static_cast<GSubprocess*>(process), cancellable, callback, data);
}

ProcessExit finishWait(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  if (!g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error)) {
    throw ProcessIoError("Could not wait for the child process: " + takeErrorMessage(error));
  }
  return exitOf(G_SUBPROCESS(source));
}

// A child that stops reading would otherwise end this whole process with
// SIGPIPE on the next write; with it ignored the write fails with EPIPE.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void endWithParent(gpointer parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have died before the line above: the child is then
  // already another process's.
  if (::getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) ::_exit(127);
}

}  // namespace

GObjectPtr<GSubprocess> spawnSubprocess(const ProcessSpec& spec, bool pipeInput) {
  if (spec.argv.empty()) throw std::invalid_argument("A process needs a program to run.");
  ignoreSigpipeOnce();
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flagsFor(spec, pipeInput)));
  if (!spec.inheritEnvironment) {
    const gchar* const empty[] = {nullptr};
    g_subprocess_launcher_set_environ(launcher.get(), const_cast<gchar**>(empty));
  }
  if (spec.endWithParent) {
    g_subprocess_launcher_set_child_setup(launcher.get(), endWithParent, GINT_TO_POINTER(::getpid()), nullptr);
  }
  for (const auto& [name, value] : spec.environment) {
    if (value) {
      g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value->c_str(), TRUE);
    } else {
      g_subprocess_launcher_unsetenv(launcher.get(), name.c_str());
    }
  }
  if (spec.workingDirectory) {
    g_subprocess_launcher_set_cwd(launcher.get(), spec.workingDirectory->c_str());
  }
  std::vector<const gchar*> argv;
  for (const std::string& argument : spec.argv) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error);
  if (process == nullptr) {
    throw ProcessStartError("Could not start " + spec.argv.front() + ": " +
                            takeErrorMessage(error));
  }
  // GIO polls before it writes; on a blocking pipe a large write would still
  // stall the loop until the child had read all of it.
  if (GOutputStream* input = g_subprocess_get_stdin_pipe(process)) {
    g_unix_set_fd_nonblocking(g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(input)), TRUE,
                              nullptr);
  }
  return GObjectPtr<GSubprocess>(process);
}

ProcessExit exitOf(GSubprocess* process) {
  if (g_subprocess_get_if_signaled(process)) return {std::nullopt, g_subprocess_get_term_sig(process)};
  return {g_subprocess_get_exit_status(process), std::nullopt};
}

Task<ProcessExit> waitForExit(GSubprocess* process) {
  GObjectPtr<GSubprocess> keep(G_SUBPROCESS(g_object_ref(process)));
  co_return co_await GioOperation<ProcessExit>(&startWait, keep.get(), &finishWait);
}

}  // namespace qv::detail
