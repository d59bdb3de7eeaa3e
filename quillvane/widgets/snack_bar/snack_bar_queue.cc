#include "quillvane/widgets/snack_bar/snack_bar_queue.h"

#include "base/async/scheduler.h"

namespace qv {

void SnackBarQueue::show(SnackBarMessage message) {
  waiting_.push_back(std::move(message));
  if (!current_) showNext();
}

void SnackBarQueue::hideCurrent() {
  if (!current_) return;
  timer_.cancel();
  showNext();
}

void SnackBarQueue::showNext() {
  if (waiting_.empty()) {
    current_.reset();
    notifyListeners();
    return;
  }
  current_ = std::move(waiting_.front());
  waiting_.pop_front();
  timer_ = Scheduler::current().schedule(current_->displayTime.value_or(kDisplayTime), [this] { showNext(); });
  notifyListeners();
}

}  // namespace qv
