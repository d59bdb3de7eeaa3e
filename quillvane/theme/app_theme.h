// A theme as the UI installs it: a colour scheme and the GTK CSS that styles
// every component from it. The CSS applies only below a widget carrying
// `cssClass`, so frames with different themes can be shown side by side, and
// equal CSS always gets the same class.
#pragma once

#include <string>

#include "quillvane/theme/color_scheme.h"

namespace qv {

// The fonts a theme's text is set in, each a CSS font-family list.
struct TextStyles {
  std::string fontFamily;
  std::string monospaceFamily;

  // Noto Sans, falling back to the usual desktop sans-serif faces.
  static TextStyles notoSans();
  // The desktop's own interface font.
  static TextStyles platformDefault();
};

struct AppTheme {
  std::string cssClass;
  ColorScheme scheme;
  std::string css;
};

}  // namespace qv
