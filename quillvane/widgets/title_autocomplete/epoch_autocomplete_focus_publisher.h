// Tells the owner of a title input whether Enter in the field is its own
// (true) or belongs to the suggestion box (false), from the box's focus
// state before and after each focus change. Publishes only changes.
#pragma once

#include <functional>

namespace qv {

enum class SuggestionsFocusState { blur, box, field };

class EpochAutocompleteFocusPublisher {
 public:
  void publishIfChanged(bool hasFocus, SuggestionsFocusState state, const std::function<void(bool)>& callback);

  SuggestionsFocusState lastState() const { return last_state_; }
  bool lastValue() const { return last_value_; }

 private:
  SuggestionsFocusState last_state_ = SuggestionsFocusState::blur;
  bool last_value_ = false;
};

}  // namespace qv
