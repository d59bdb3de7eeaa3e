#include "quillvane/widgets/title_autocomplete/epoch_autocomplete_controller.h"

#include <glib.h>

#include <algorithm>

#include "base/async/detach.h"
#include "base/text/unicode_case.h"
#include "quillvane/services/title_autocomplete/title_text.h"

namespace qv {
namespace {

void postToIdle(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

int lengthOf(const std::u16string& text) { return static_cast<int>(text.size()); }

// The offsets of the character (a whole surrogate pair) before or after `at`.
int characterStartBefore(const std::u16string& text, int at) {
  int start = at - 1;
  if (start > 0 && (text[start] & 0xFC00) == 0xDC00 && (text[start - 1] & 0xFC00) == 0xD800) --start;
  return start;
}

int characterEndAfter(const std::u16string& text, int at) {
  int end = at + 1;
  if (end < lengthOf(text) && (text[at] & 0xFC00) == 0xD800 && (text[end] & 0xFC00) == 0xDC00) ++end;
  return end;
}

std::optional<int> completionBoundaryFor(const TitleEditingValue& value, const std::u16string& typed) {
  const auto& selection = value.selection;
  if (value.text == typed || !selection.isValid() || selection.isCollapsed()) return std::nullopt;
  if (selection.base >= selection.extent || selection.extent != lengthOf(value.text)) return std::nullopt;
  return selection.base;
}

}  // namespace

EpochAutocompleteController::EpochAutocompleteController(std::shared_ptr<TitleQuerySource> epochsBloc,
                                                         std::shared_ptr<TextController> controller,
                                                         Options options)
    : epochs_bloc_(std::move(epochsBloc)),
      input_controller_(controller ? std::move(controller) : std::make_shared<TextController>()),
      options_(std::move(options)) {
  if (!options_.postAfterEvent) options_.postAfterEvent = postToIdle;
  value_ = {toUtf16(input_controller_->text()), TitleSelection::invalid()};
  typed_text_ = value_.text;
  text_subscription_ = input_controller_->addListener([this] { fromTextController(); });
}

EpochAutocompleteController::~EpochAutocompleteController() { *alive_ = false; }

void EpochAutocompleteController::takeValue(TitleEditingValue value) {
  value_ = std::move(value);
  writing_text_ = true;
  input_controller_->setText(toUtf8(value_.text));
  writing_text_ = false;
  notifyListeners();
}

// The caller set the text: the field shows it, and the type-ahead asks again.
void EpochAutocompleteController::fromTextController() {
  if (writing_text_) return;
  value_ = {toUtf16(input_controller_->text()), TitleSelection::invalid()};
  completion_boundary_.reset();
  notifyListeners();
  requestSuggestions();
}

void EpochAutocompleteController::handleInputChanged(std::u16string text, TitleSelection selection) {
  typed_text_ = text;
  tab_anchor_offset_.reset();
  if (ignore_next_change_) {
    ignore_next_change_ = false;
    takeValue({std::move(text), selection});
    return;
  }
  inline_suppressed_ = false;
  auto value = applyInlineAutocompletePattern(toUtf16(inline_suggestion_), selection, text);
  completion_boundary_ = completionBoundaryFor(value, text);
  takeValue(std::move(value));
  requestSuggestions();
}

void EpochAutocompleteController::updateSelection(TitleSelection selection) {
  if (selection == value_.selection) return;
  value_.selection = selection;
  if (!selection.isValid() || selection.start() != completion_boundary_.value_or(-1) ||
      selection.end() != lengthOf(value_.text)) {
    completion_boundary_.reset();
  }
}

void EpochAutocompleteController::applyInlineSuggestionIfNeeded() {
  if (skip_next_inline_apply_ || inline_suppressed_) {
    skip_next_inline_apply_ = false;
    return;
  }
  const auto& selection = value_.selection;
  if (inline_suggestion_.empty() || typed_text_.empty()) return;
  if (!selection.isValid() || !selection.isCollapsed() || selection.base != lengthOf(typed_text_)) return;
  auto value = applyInlineAutocompletePattern(toUtf16(inline_suggestion_), selection, typed_text_);
  if (value.text == value_.text && value.selection == value_.selection) return;
  completion_boundary_ = completionBoundaryFor(value, typed_text_);
  takeValue(std::move(value));
}

Task<std::vector<std::string>> EpochAutocompleteController::suggestionsFunc(std::u16string text) {
  const auto& selection = value_.selection;
  const auto cut = selection.isValid() ? std::min<std::size_t>(selection.base, text.size()) : text.size();
  const std::string query = toUtf8(std::u16string_view(text).substr(0, cut));
  if (query.empty()) {
    suggestions_.clear();
    inline_suggestion_.clear();
    tab_anchor_offset_.reset();
    navigation_candidates_.clear();
    co_return std::vector<std::string>{};
  }
  auto alive = alive_;
  auto bloc = epochs_bloc_;
  std::vector<std::string> ranked = co_await bloc->taskTitlesAutocomplete(query);
  if (!*alive) co_return std::vector<std::string>{};
  for (const auto& title : ranked) navigation_candidates_.remember(title);
  suggestions_ = takeTitleSuggestions(ranked, query);
  inline_suggestion_ = selectBestInlineSuggestion(suggestions_, query, toLowerUnicode(query));
  tab_anchor_offset_.reset();
  applyInlineSuggestionIfNeeded();
  std::vector<std::string> shown;
  for (const auto& title : suggestions_) {
    if (title != inline_suggestion_) shown.push_back(title);
  }
  co_return shown;
}

Task<void> EpochAutocompleteController::refreshSuggestions() {
  auto alive = alive_;
  std::vector<std::string> shown = co_await suggestionsFunc(value_.text);
  if (!*alive) co_return;
  setBox(std::move(shown));
}

void EpochAutocompleteController::requestSuggestions() { detach(refreshSuggestions()); }

Task<void> EpochAutocompleteController::refreshAfterDeletion() {
  auto alive = alive_;
  std::vector<std::string> shown = co_await suggestionsFunc(value_.text);
  if (!*alive) co_return;
  setBox(std::move(shown));
  applyInlineSuggestionIfNeeded();
}

void EpochAutocompleteController::setBox(std::vector<std::string> list) {
  box_list_ = std::move(list);
  highlighted_.reset();
  box_open_ = has_focus_ && !box_list_.empty();
  notifyListeners();
}

void EpochAutocompleteController::closeBox() {
  if (!box_open_) return;
  box_open_ = false;
  highlighted_.reset();
  notifyListeners();
}

SuggestionsFocusState EpochAutocompleteController::boxFocusState() const {
  if (box_open_ && highlighted_) return SuggestionsFocusState::box;
  return has_focus_ ? SuggestionsFocusState::field : SuggestionsFocusState::blur;
}

bool EpochAutocompleteController::moveHighlight(int delta) {
  if (!box_open_ || box_list_.empty()) return false;
  const int count = static_cast<int>(box_list_.size());
  const int current = highlighted_ ? static_cast<int>(*highlighted_) : (delta > 0 ? -1 : count);
  const int next = current + delta;
  if (next < 0 || next >= count) {
    highlighted_.reset();
  } else {
    highlighted_ = static_cast<std::size_t>(next);
  }
  notifyListeners();
  return true;
}

bool EpochAutocompleteController::chooseHighlighted() {
  if (!box_open_ || !highlighted_) return false;
  const std::string title = box_list_[*highlighted_];
  selectSuggestion(title);
  return true;
}

void EpochAutocompleteController::selectSuggestion(const std::string& title) {
  completion_boundary_.reset();
  typed_text_ = toUtf16(title);
  navigation_candidates_.remember(title);
  box_open_ = false;
  highlighted_.reset();
  takeValue({typed_text_, TitleSelection::invalid()});
}

bool EpochAutocompleteController::handleEscape() {
  if (!box_open_) return false;
  closeBox();
  return true;
}

void EpochAutocompleteController::submit() {
  if (options_.onSubmitted) options_.onSubmitted(input_controller_->text());
}

void EpochAutocompleteController::handleFocusChange(bool hasFocus) {
  has_focus_ = hasFocus;
  // A Shift released after the focus left is never reported here; held on,
  // it would turn the next Tab into Shift+Tab.
  if (!hasFocus) shift_pressed_ = false;
  if (!hasFocus && box_open_) {
    box_open_ = false;
    highlighted_.reset();
    notifyListeners();
  }
  if (options_.onFocusChanged) focus_publisher_.publishIfChanged(hasFocus, boxFocusState(), options_.onFocusChanged);
}

bool EpochAutocompleteController::handleKey(TitleKey key, TitleKeyPhase phase) {
  const bool pressed = phase == TitleKeyPhase::down || phase == TitleKeyPhase::repeat;
  switch (key) {
    case TitleKey::deleteKey:
      return pressed && handleDeletion(false);
    case TitleKey::backspace:
      return pressed && handleDeletion(true);
    case TitleKey::tab:
      return phase == TitleKeyPhase::down && tabHandler(shift_pressed_);
    case TitleKey::shiftLeft:
    case TitleKey::shiftRight:
      if (phase == TitleKeyPhase::down) shift_pressed_ = true;
      if (phase == TitleKeyPhase::up) shift_pressed_ = false;
      return false;
    case TitleKey::other:
      return false;
  }
  return false;
}

bool EpochAutocompleteController::handleDeletion(bool backward) {
  const auto selection = value_.selection;
  const auto& text = value_.text;
  if (!selection.isValid()) return false;
  const int length = lengthOf(text);
  int start = std::clamp(selection.start(), 0, length);
  int end = std::clamp(selection.end(), 0, length);
  if (start == end) {
    if (backward) {
      if (start == 0) return false;
      start = characterStartBefore(text, start);
    } else if (end == length) {
      value_.selection = TitleSelection::range(0, length);
      notifyListeners();
      return true;
    } else {
      end = characterEndAfter(text, end);
    }
  }
  std::u16string shortened = text.substr(0, start) + text.substr(end);
  inline_suggestion_.clear();
  skip_next_inline_apply_ = true;
  inline_suppressed_ = true;
  ignore_next_change_ = true;
  completion_boundary_.reset();
  takeValue({shortened, TitleSelection::caret(start)});
  auto alive = alive_;
  options_.postAfterEvent([this, alive] {
    if (*alive) ignore_next_change_ = false;
  });
  typed_text_ = std::move(shortened);
  tab_anchor_offset_.reset();
  detach(refreshAfterDeletion());
  return true;
}

bool EpochAutocompleteController::tabHandler(bool shift) {
  const auto& selection = value_.selection;
  if (!selection.isValid() || value_.text.empty()) return false;
  const int base = selection.base;
  std::vector<std::u16string> candidates;
  for (const auto& candidate :
       orderedSuggestions(toUtf8(value_.text), inline_suggestion_, navigation_candidates_, suggestions_)) {
    candidates.push_back(toUtf16(candidate));
  }
  const std::u16string text = value_.text;
  return shift ? handleShiftTab(text, base, candidates) : handleForwardTab(text, base, candidates);
}

bool EpochAutocompleteController::handleForwardTab(const std::u16string& text, int base,
                                                   const std::vector<std::u16string>& candidates) {
  const auto from = static_cast<std::size_t>(base);
  auto next = nextAutocompleteBoundaryOffset(text, from, candidates, false);
  if (!next || static_cast<int>(*next) <= base) {
    const auto at = text.find(u'@');
    if (at == std::u16string::npos || static_cast<int>(at) < base) {
      next = nextAutocompleteBoundaryOffset(text, from, candidates, true);
      if (!next || static_cast<int>(*next) <= base) {
        tab_anchor_offset_.reset();
        return false;
      }
    } else {
      next = std::min(at + 1, text.size());
    }
  }
  if (!tab_anchor_offset_) tab_anchor_offset_ = base;
  selectWithHighlight(static_cast<int>(*next));
  return true;
}

bool EpochAutocompleteController::handleShiftTab(const std::u16string& text, int base,
                                                 const std::vector<std::u16string>& candidates) {
  const auto previous = previousAutocompleteBoundaryOffset(text, static_cast<std::size_t>(std::max(base, 0)),
                                                           candidates);
  if (previous && static_cast<int>(*previous) < base) {
    const int offset = static_cast<int>(*previous);
    selectWithHighlight(offset);
    if (tab_anchor_offset_ && *tab_anchor_offset_ >= offset) tab_anchor_offset_.reset();
    return true;
  }
  if (tab_anchor_offset_ && *tab_anchor_offset_ < base) {
    const int anchor = *tab_anchor_offset_;
    tab_anchor_offset_.reset();
    selectWithHighlight(anchor);
    return true;
  }
  tab_anchor_offset_.reset();
  return false;
}

void EpochAutocompleteController::selectWithHighlight(int offset) {
  const int length = lengthOf(value_.text);
  offset = std::clamp(offset, 0, length);
  value_.selection = TitleSelection::range(offset, length);
  completion_boundary_ = offset < length ? std::optional<int>(offset) : std::nullopt;
  notifyListeners();
}

}  // namespace qv
