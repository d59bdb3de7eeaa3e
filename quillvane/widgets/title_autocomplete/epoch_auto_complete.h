// EpochAutoComplete: the title input of every place an Epoch title is typed.
// A one-line field with inline completion and a drop-down of suggestions
// under it; all state lives in EpochAutocompleteController, this view only
// forwards the field's edits, keys and focus and shows the controller's
// value and box. Escape with the box open closes only the box.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/async/subscription.h"
#include "quillvane/services/title_autocomplete/title_query_source.h"
#include "quillvane/widgets/focus/on_escape_run.h"
#include "quillvane/widgets/inputs/qv_text_field.h"
#include "quillvane/widgets/inputs/text_controller.h"
#include "quillvane/widgets/title_autocomplete/epoch_autocomplete_controller.h"
#include "quillvane/widgets/title_autocomplete/skip_traversal_guard.h"

namespace qv {

class EpochAutoComplete : public OnEscapeRun {
 public:
  struct Options {
    std::function<void(const std::string&)> onSubmitted;
    std::function<void(bool)> onFocusChanged;
  };

  EpochAutoComplete(std::shared_ptr<TitleQuerySource> epochsBloc, std::shared_ptr<TextController> controller,
                    Options options = {}, bool autoFocus = true);
  // (autoFocus off: showing the field leaves the focus where it is.)
  ~EpochAutoComplete() override;

  bool hasOpenSuggestions() const { return state_.hasOpenSuggestions(); }
  EpochAutocompleteController& state() { return state_; }
  Gtk::Entry& entry();
  // The drop-down, a popup window of its own.
  Gtk::Window& suggestionsBox() { return box_; }
  Gtk::ListBox& suggestionsList() { return list_; }

 private:
  // The list's traversal flag: rows take no focus while it is set.
  class ListTraversalScope : public FocusTraversalScope {
   public:
    explicit ListTraversalScope(Gtk::ListBox& list) : list_(list) {}
    bool skipTraversal() const override { return skip_; }
    void setSkipTraversal(bool skip) override;

   private:
    Gtk::ListBox& list_;
    bool skip_ = false;
  };

  bool onKey(GdkEventKey* event, bool press);
  void onFieldChanged();
  void takePendingChange();
  TitleSelection fieldSelection();
  void showValue();
  void showBox();
  void placeBox();

  std::shared_ptr<TextController> field_text_ = std::make_shared<TextController>();
  EpochAutocompleteController state_;
  QVTextField field_;
  Gtk::Window box_{Gtk::WINDOW_POPUP};
  Gtk::Frame box_card_;
  Gtk::ListBox list_;
  ListTraversalScope list_scope_{list_};
  SkipTraversalGuard skip_traversal_;
  std::vector<std::string> shown_rows_;
  // Labels after rows: a label goes before the row that holds it.
  std::vector<std::unique_ptr<Gtk::ListBoxRow>> rows_;
  std::vector<std::unique_ptr<Gtk::Label>> labels_;
  std::set<guint> keys_down_;
  bool applying_ = false;
  sigc::connection pending_change_;
  Subscription state_subscription_;
};

}  // namespace qv
