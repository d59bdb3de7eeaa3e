#include "quillvane/widgets/focus/on_enter_run.h"

#include <algorithm>
#include <vector>

namespace qv {
namespace {

constexpr char kDispatchKey[] = "qv-enter-dispatch";

bool isShift(guint keyval) { return keyval == GDK_KEY_Shift_L || keyval == GDK_KEY_Shift_R; }

// One per window: sees its key events before the focused widget does and
// hands them to the OnEnterRun wrappers around the focus, innermost first.
class EnterDispatch {
 public:
  explicit EnterDispatch(Gtk::Window& window) : window_(window) {
    press_ = window.signal_key_press_event().connect(sigc::mem_fun(*this, &EnterDispatch::onPress), false);
    release_ = window.signal_key_release_event().connect(sigc::mem_fun(*this, &EnterDispatch::onRelease), false);
    focus_out_ = window.signal_focus_out_event().connect(
        [this](GdkEventFocus*) {
          for (OnEnterRun* wrapper : wrappers_) wrapper->releaseShift();
          return false;
        },
        false);
  }
  ~EnterDispatch() {
    press_.disconnect();
    release_.disconnect();
    focus_out_.disconnect();
  }

  static EnterDispatch& of(Gtk::Window& window) {
    if (void* existing = window.get_data(kDispatchKey)) return *static_cast<EnterDispatch*>(existing);
    auto* dispatch = new EnterDispatch(window);
    window.set_data(kDispatchKey, dispatch, [](void* data) -> void {
      delete static_cast<EnterDispatch*>(data);
    });
    return *dispatch;
  }

  void add(OnEnterRun& wrapper) { wrappers_.push_back(&wrapper); }
  void remove(OnEnterRun& wrapper) { wrappers_.erase(std::remove(wrappers_.begin(), wrappers_.end(), &wrapper), wrappers_.end()); }

 private:
  bool onPress(GdkEventKey* event) {
    for (OnEnterRun* wrapper : aroundFocus()) {
      if (wrapper->handleKeyPress(*event)) return true;
    }
    return false;
  }

  bool onRelease(GdkEventKey* event) {
    // A Shift released anywhere ends every wrapper's Shift, so a press whose
    // release went elsewhere cannot leave Enter blocked.
    if (isShift(event->keyval)) {
      for (OnEnterRun* wrapper : wrappers_) wrapper->handleKeyRelease(*event);
    }
    return false;
  }

  std::vector<OnEnterRun*> aroundFocus() const {
    std::vector<OnEnterRun*> chain;
    for (Gtk::Widget* at = window_.get_focus(); at != nullptr; at = at->get_parent()) {
      auto* wrapper = dynamic_cast<OnEnterRun*>(at);
      if (wrapper != nullptr && std::find(wrappers_.begin(), wrappers_.end(), wrapper) != wrappers_.end()) {
        chain.push_back(wrapper);
      }
    }
    return chain;
  }

  Gtk::Window& window_;
  std::vector<OnEnterRun*> wrappers_;
  sigc::connection press_;
  sigc::connection release_;
  sigc::connection focus_out_;
};

}  // namespace

OnEnterRun::OnEnterRun(std::function<void()> onEnter, Options options)
    : on_enter_(std::move(onEnter)), options_(std::move(options)) {
  set_visible_window(false);
  set_can_focus(false);
  get_accessible()->set_name("ShiftModalMultiline");
}

OnEnterRun::~OnEnterRun() {
  if (window_ != nullptr) EnterDispatch::of(*window_).remove(*this);
}

bool OnEnterRun::handleKeyPress(const GdkEventKey& event) {
  if (isShift(event.keyval)) {
    if (!options_.ignoreShift) shift_held_ = true;
    return false;
  }
  if (event.keyval != GDK_KEY_Return || shift_held_) return false;
  if (options_.canRun && !options_.canRun()) return false;
  std::function<void()> action = on_enter_;
  if (action) action();
  return true;
}

void OnEnterRun::handleKeyRelease(const GdkEventKey& event) {
  if (isShift(event.keyval) && !options_.ignoreShift) shift_held_ = false;
}

void OnEnterRun::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::EventBox::on_hierarchy_changed(previousToplevel);
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (window == window_) return;
  if (window_ != nullptr) EnterDispatch::of(*window_).remove(*this);
  window_ = window;
  if (window_ != nullptr) EnterDispatch::of(*window_).add(*this);
}

}  // namespace qv
