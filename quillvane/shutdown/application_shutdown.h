// The one way the application closes. A close request shows the closing
// screen at once (progress), waits until start-up has settled so a half-built
// session is never torn down, runs the shutdown action exactly once per
// process and answers whether the window may go. A failed run stays failed
// and is never run again; the next close request ends the process instead
// (status 1), since every stored file is written atomically and waiting
// longer saves nothing.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "base/async/notifier.h"
#include "base/async/task.h"

namespace qv {

enum class ApplicationShutdownProgress { idle, closing, failed };

class ApplicationShutdown {
 public:
  using ShutdownAction = std::function<Task<void>()>;
  using FailureCallback = std::function<void(std::exception_ptr)>;
  // Logs what failed and ends the process with status 1; given the error of
  // the failed run.
  using EndProcess = std::function<void(std::exception_ptr failure)>;

  // `action` tears the session down (the container's application shutdown);
  // `onFailure`, optional, hears the action's error; its own errors are
  // ignored. `endProcess` runs at a close request after a failed run; without
  // one (tests) the request only answers false.
  explicit ApplicationShutdown(ShutdownAction action, FailureCallback onFailure = {}, EndProcess endProcess = {});
  ~ApplicationShutdown();

  ApplicationShutdown(const ApplicationShutdown&) = delete;
  ApplicationShutdown& operator=(const ApplicationShutdown&) = delete;

  // Marks the close at once (before returning) and starts the single run on the
  // first call; the task gives true when the window may be destroyed.
  Task<bool> request();
  void markCloseRequested();
  // The entry point calls this once start-up has ended in any way.
  void startupSettled();

  bool isCloseRequested() const;
  // Completes when the first close request arrives.
  Task<void> closeRequested() const;

  ValueNotifier<ApplicationShutdownProgress>& progress();

 private:
  struct State;
  static Task<void> run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace qv
