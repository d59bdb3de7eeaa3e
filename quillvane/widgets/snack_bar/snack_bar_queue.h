// The snack-bar messenger of one page: shows one short message at a time for
// four seconds (or the message's own display time), then drops it and shows the next one queued behind it.
// Display time runs on Scheduler::current() of the call that showed it.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/async/timer_handle.h"

namespace qv {

enum class AppSnackBarSeverity { info, success, warning, error };

struct SnackBarMessage {
  std::string message;
  AppSnackBarSeverity severity = AppSnackBarSeverity::info;
  // How long it shows; kDisplayTime when absent.
  std::optional<std::chrono::milliseconds> displayTime = std::nullopt;
  bool operator==(const SnackBarMessage&) const = default;
};

// Listeners hear every change of the message shown.
class SnackBarQueue : public ChangeNotifier {
 public:
  static constexpr std::chrono::seconds kDisplayTime{4};

  void show(SnackBarMessage message);
  // Takes the shown message down now; the next queued one follows.
  void hideCurrent();
  const std::optional<SnackBarMessage>& current() const { return current_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  void showNext();

  std::deque<SnackBarMessage> waiting_;
  std::optional<SnackBarMessage> current_;
  TimerHandle timer_;
};

}  // namespace qv
