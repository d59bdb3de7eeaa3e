#include "quillvane/widgets/snack_bar/snack_bar_colors.h"

namespace qv {

SnackBarColors snackBarColors(const ColorScheme& scheme, AppSnackBarSeverity severity) {
  switch (severity) {
    case AppSnackBarSeverity::success:
      return {scheme.tertiaryContainer, scheme.onTertiaryContainer};
    case AppSnackBarSeverity::warning:
      return {scheme.secondaryContainer.value_or(scheme.secondary),
              scheme.onSecondaryContainer.value_or(scheme.onSecondary)};
    case AppSnackBarSeverity::error:
      return {scheme.error, scheme.onError};
    case AppSnackBarSeverity::info:
      break;
  }
  return {scheme.inverseSurface.value_or(scheme.onSurface), scheme.onInverseSurface.value_or(scheme.surface)};
}

}  // namespace qv
