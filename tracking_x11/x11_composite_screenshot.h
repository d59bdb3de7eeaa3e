// Active-window screenshots through the Composite extension: the window's
// own contents, never the screen's.
#pragma once

namespace qv::tracking {

class X11NativeCompositeScreenshotBackend {
 public:
  // Whether libX11 (with XGetImage) and libXcomposite (with the naming and
  // redirection calls) can be loaded.
  static bool isRuntimeAvailable();
};

}  // namespace qv::tracking
