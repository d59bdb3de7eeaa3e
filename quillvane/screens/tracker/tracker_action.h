// How the tracker runs what the user triggers: without waiting, and with
// every failure caught, written to the session's log and shown on the page
// as a snack bar with a full sentence. Nothing a button does ends the
// process. The message is skipped once the widget is gone.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

// Set to false when the widget it belongs to is destroyed.
using AliveFlag = std::shared_ptr<bool>;

struct TrackerActionFailure {
  // What failed, for the log ("Starting tracking").
  std::string what;
  // What the user reads ("Could not start tracking. Try again.").
  std::string sentence;
};

// Logs "[TRACKER] <what> failed: <error>" at warning level and queues the
// sentence on `context`'s page while `alive` holds.
void reportTrackerFailure(const std::shared_ptr<AppLogger>& log, const AliveFlag& alive, Gtk::Widget& context,
                          const TrackerActionFailure& failure, const std::exception_ptr& error);

void runTrackerAction(Task<void> action, std::shared_ptr<AppLogger> log, AliveFlag alive, Gtk::Widget& context,
                      TrackerActionFailure failure);

}  // namespace qv
