// The state of an Epoch title input, kept apart from its widgets so it can
// be driven without a display: the inline completion (the best suggestion's
// remaining text filled in and selected), the suggestion box, the Tab and
// Shift+Tab walk over completion boundaries, the Delete and Backspace rules
// that remove a completion for good until the user types again, and the
// focus publisher. The caller owns the text controller and reads the title
// from it; offsets are UTF-16 code units.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/notifier.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/services/title_autocomplete/completion_choice.h"
#include "quillvane/services/title_autocomplete/title_query_source.h"
#include "quillvane/widgets/inputs/text_controller.h"
#include "quillvane/widgets/title_autocomplete/epoch_autocomplete_focus_publisher.h"
#include "quillvane/widgets/title_autocomplete/title_editing_value.h"

namespace qv {

enum class TitleKey { deleteKey, backspace, tab, shiftLeft, shiftRight, other };
enum class TitleKeyPhase { down, repeat, up };

class EpochAutocompleteController : public ChangeNotifier {
 public:
  struct Options {
    std::function<void(const std::string&)> onSubmitted;
    std::function<void(bool)> onFocusChanged;
    // Runs a task right after the current event; the GLib loop's idle queue
    // when not given.
    std::function<void(std::function<void()>)> postAfterEvent;
  };

  EpochAutocompleteController(std::shared_ptr<TitleQuerySource> epochsBloc,
                              std::shared_ptr<TextController> controller, Options options);
  EpochAutocompleteController(std::shared_ptr<TitleQuerySource> epochsBloc,
                              std::shared_ptr<TextController> controller)
      : EpochAutocompleteController(std::move(epochsBloc), std::move(controller), Options{}) {}
  ~EpochAutocompleteController() override;

  // What the field shows.
  const TitleEditingValue& value() const { return value_; }
  TextController& textController() { return *input_controller_; }

  // Reports of the field.
  void handleInputChanged(std::u16string text, TitleSelection selection);
  void updateSelection(TitleSelection selection);
  bool handleKey(TitleKey key, TitleKeyPhase phase);
  void handleFocusChange(bool hasFocus);
  // Escape: closes an open box and is consumed; otherwise passes on.
  bool handleEscape();
  void submit();

  // The suggestion box.
  bool hasOpenSuggestions() const { return box_open_; }
  const std::vector<std::string>& boxSuggestions() const { return box_list_; }
  SuggestionsFocusState boxFocusState() const;
  std::optional<std::size_t> highlightedSuggestion() const { return highlighted_; }
  // Up and Down inside an open box; false when no box is open.
  bool moveHighlight(int delta);
  // Enter on a highlighted suggestion chooses it.
  bool chooseHighlighted();
  void selectSuggestion(const std::string& title);

  // The ranked answer for `text` reduced to the list the box shows (the
  // inline completion left out), updating the completion state.
  Task<std::vector<std::string>> suggestionsFunc(std::u16string text);
  // The type-ahead's query on the current text: the box takes the answer.
  Task<void> refreshSuggestions();
  // Starts refreshSuggestions without waiting for it.
  void requestSuggestions();

  // Inspection for the view and tests.
  const std::string& inlineSuggestion() const { return inline_suggestion_; }
  const std::vector<std::string>& suggestions() const { return suggestions_; }
  const NavigationMemory& navigationCandidates() const { return navigation_candidates_; }
  std::optional<int> tabAnchorOffset() const { return tab_anchor_offset_; }
  std::optional<int> completionBoundary() const { return completion_boundary_; }
  const std::u16string& typedText() const { return typed_text_; }
  bool shiftPressed() const { return shift_pressed_; }
  bool inlineSuppressed() const { return inline_suppressed_; }
  bool ignoreNextChange() const { return ignore_next_change_; }
  const EpochAutocompleteFocusPublisher& focusPublisher() const { return focus_publisher_; }

 private:
  void takeValue(TitleEditingValue value);
  void fromTextController();
  void applyInlineSuggestionIfNeeded();
  bool handleDeletion(bool backward);
  Task<void> refreshAfterDeletion();
  bool tabHandler(bool shift);
  bool handleForwardTab(const std::u16string& text, int base, const std::vector<std::u16string>& candidates);
  bool handleShiftTab(const std::u16string& text, int base, const std::vector<std::u16string>& candidates);
  void selectWithHighlight(int offset);
  void setBox(std::vector<std::string> list);
  void closeBox();

  std::shared_ptr<TitleQuerySource> epochs_bloc_;
  std::shared_ptr<TextController> input_controller_;
  Options options_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Subscription text_subscription_;
  bool writing_text_ = false;

  TitleEditingValue value_;
  std::string inline_suggestion_;
  std::vector<std::string> suggestions_;
  std::optional<int> tab_anchor_offset_;
  bool shift_pressed_ = false;
  std::u16string typed_text_;
  NavigationMemory navigation_candidates_;
  EpochAutocompleteFocusPublisher focus_publisher_;
  bool skip_next_inline_apply_ = false;
  bool ignore_next_change_ = false;
  bool inline_suppressed_ = false;
  std::optional<int> completion_boundary_;

  bool has_focus_ = false;
  bool box_open_ = false;
  std::vector<std::string> box_list_;
  std::optional<std::size_t> highlighted_;
};

}  // namespace qv
