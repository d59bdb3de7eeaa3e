#include "quillvane/widgets/title_autocomplete/epoch_autocomplete_focus_publisher.h"

namespace qv {
namespace {

bool valueFor(SuggestionsFocusState last, SuggestionsFocusState given, bool hasFocus) {
  using State = SuggestionsFocusState;
  if (given == State::blur) return true;
  if (last == State::box) return given == State::field ? true : hasFocus;
  return false;
}

}  // namespace

void EpochAutocompleteFocusPublisher::publishIfChanged(bool hasFocus, SuggestionsFocusState state,
                                                       const std::function<void(bool)>& callback) {
  const bool value = valueFor(last_state_, state, hasFocus);
  last_state_ = state;
  if (value == last_value_) return;
  last_value_ = value;
  if (callback) callback(value);
}

}  // namespace qv
