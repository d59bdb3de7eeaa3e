// The colours of a snack bar by severity, taken from the page's colour
// scheme, with the fallbacks for schemes that lack a role.
#pragma once

#include "quillvane/theme/color_scheme.h"
#include "quillvane/widgets/snack_bar/snack_bar_queue.h"

namespace qv {

struct SnackBarColors {
  Rgba background;
  Rgba text;
  bool operator==(const SnackBarColors&) const = default;
};

SnackBarColors snackBarColors(const ColorScheme& scheme, AppSnackBarSeverity severity);

}  // namespace qv
