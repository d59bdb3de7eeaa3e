// The text of a title field with its selection, in UTF-16 code units. A
// selection runs from base to extent (extent may lie before base); negative
// offsets mean there is none (invalid).
#pragma once

#include <string>

namespace qv {

struct TitleSelection {
  int base = -1;
  int extent = -1;

  static TitleSelection invalid() { return {}; }
  static TitleSelection caret(int offset) { return {offset, offset}; }
  static TitleSelection range(int base, int extent) { return {base, extent}; }

  bool isValid() const { return base >= 0 && extent >= 0; }
  bool isCollapsed() const { return base == extent; }
  int start() const { return base < extent ? base : extent; }
  int end() const { return base < extent ? extent : base; }
  bool operator==(const TitleSelection&) const = default;
};

struct TitleEditingValue {
  std::u16string text;
  TitleSelection selection;
  bool operator==(const TitleEditingValue&) const = default;
};

// The value a typed `text` takes with `suggestion` filled in: the suggestion
// (in its own letter case) with the added tail selected when it extends the
// text, case-insensitively; else the text with the selection clamped (an
// invalid one becomes a caret at the end).
TitleEditingValue applyInlineAutocompletePattern(const std::u16string& suggestion, TitleSelection selection,
                                                 const std::u16string& text);

}  // namespace qv
