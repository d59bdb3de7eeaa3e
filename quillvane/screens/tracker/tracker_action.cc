#include "quillvane/screens/tracker/tracker_action.h"

#include <utility>

#include "base/async/detach.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv {

namespace {

Task<void> guarded(Task<void> action, std::shared_ptr<AppLogger> log, AliveFlag alive, Gtk::Widget* context,
                   TrackerActionFailure failure) {
  std::exception_ptr error;
  try {
    co_await std::move(action);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) reportTrackerFailure(log, alive, *context, failure, error);
}

}  // namespace

void reportTrackerFailure(const std::shared_ptr<AppLogger>& log, const AliveFlag& alive, Gtk::Widget& context,
                          const TrackerActionFailure& failure, const std::exception_ptr& error) {
  const std::string line = "[TRACKER] " + failure.what + " failed: " + describeError(error);
  if (log) {
    log->warning(line);
  } else {
    reportUnhandledError(failure.what, error);
  }
  if (alive && *alive) showAppSnackBar(context, failure.sentence, AppSnackBarSeverity::error);
}

void runTrackerAction(Task<void> action, std::shared_ptr<AppLogger> log, AliveFlag alive, Gtk::Widget& context,
                      TrackerActionFailure failure) {
  detach(guarded(std::move(action), std::move(log), std::move(alive), &context, std::move(failure)),
         reportErrorsAs("A tracker action"));
}

}  // namespace qv
