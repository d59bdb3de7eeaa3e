// The application's light and dark themes. Both are built by one routine over
// one component structure (flat rounded cards and dialogs with a thin
// outline, an app bar tinted when content scrolls under it, floating snack
// bars, filled rounded text fields whose outline marks focus and error, and
// chips, switches, list rows, icons and selection drawn from the scheme); the
// dark theme differs only in its scheme and a few opacities.
#pragma once

#include <string>

#include "quillvane/theme/app_theme.h"

namespace qv {

class MaterialTheme {
 public:
  explicit MaterialTheme(TextStyles textStyles = TextStyles::notoSans());

  AppTheme light() const;
  AppTheme dark() const;
  // The same component structure over another scheme, e.g. one made from a
  // seed colour; `name` only makes the CSS class readable.
  AppTheme themeFor(const ColorScheme& scheme, const std::string& name) const;

  static ColorScheme lightScheme();
  static ColorScheme darkScheme();

 private:
  TextStyles textStyles_;
};

}  // namespace qv
