#include "quillvane/widgets/title_autocomplete/title_editing_value.h"

#include <algorithm>

#include "quillvane/services/title_autocomplete/title_text.h"

namespace qv {

TitleEditingValue applyInlineAutocompletePattern(const std::u16string& suggestion, TitleSelection selection,
                                                 const std::u16string& text) {
  const int length = static_cast<int>(text.size());
  if (!selection.isValid()) {
    selection = TitleSelection::caret(length);
  } else {
    selection = {std::clamp(selection.base, 0, length), std::clamp(selection.extent, 0, length)};
  }
  if (!text.empty() && !suggestion.empty() && lowerUtf16(suggestion).starts_with(lowerUtf16(text))) {
    return {suggestion, TitleSelection::range(length, static_cast<int>(suggestion.size()))};
  }
  return {text, selection};
}

}  // namespace qv
